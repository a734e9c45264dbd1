// The outcome of a host operation that returns nothing else: success, or the host's error number.
#ifndef VANDREL_UTIL_IO_STATUS_H_
#define VANDREL_UTIL_IO_STATUS_H_

#include <cassert>

namespace vandrel {

// [[nodiscard]]: a failure that nobody looks at passes as success. A caller that ignores one on
// purpose (a best-effort step of recovery or rollback) says so with a (void) cast and a comment.
class [[nodiscard]] IoStatus {
 public:
  // Success.
  IoStatus() = default;
  // A failure. REQUIRES: err != 0 (a host that gives no number fails with EIO instead).
  static IoStatus Failure(int err) {
    assert(err != 0);
    return IoStatus(err);
  }

  bool ok() const { return err_ == 0; }
  // True on success, so that `if (!platform.SyncDir(d))` reads as before.
  explicit operator bool() const { return ok(); }
  // 0 on success, else the errno of the failure.
  int err() const { return err_; }

 private:
  explicit IoStatus(int err) : err_(err) {}
  int err_ = 0;
};

}  // namespace vandrel

#endif  // VANDREL_UTIL_IO_STATUS_H_
