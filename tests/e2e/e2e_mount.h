// A small tmpfs mounted over a directory of a test, for a full or read-only file system that the
// real binary meets as it would on a host. Only where the host lets the test mount (root on
// Linux); elsewhere ok() is false and the test skips, its in-process twin on the fault platform
// still running.
#ifndef VANDREL_TESTS_E2E_E2E_MOUNT_H_
#define VANDREL_TESTS_E2E_E2E_MOUNT_H_

#include <string>
#include <utility>

#ifdef __linux__
#include <sys/mount.h>
#endif

namespace vandrel::testing {

class TmpfsMount {
 public:
  // `options` as mount(8) takes them ("size=32k").
  TmpfsMount(std::string dir, std::string options)
      : dir_(std::move(dir)), options_(std::move(options)) {
#ifdef __linux__
    ok_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options_.c_str()) == 0;
#endif
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
#ifdef __linux__
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
  }

  bool ok() const { return ok_; }

  // Remounts read-only or writable again; false when the host refuses.
  bool SetReadOnly(bool read_only) {
#ifdef __linux__
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return ok_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options_.c_str()) == 0;
#else
    (void)read_only;
    return false;
#endif
  }

 private:
  std::string dir_, options_;
  bool ok_ = false;
};

}  // namespace vandrel::testing

#endif  // VANDREL_TESTS_E2E_E2E_MOUNT_H_
