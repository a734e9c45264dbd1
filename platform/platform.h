// The host layer: everything the program asks of the operating system goes through Platform,
// so tests can replace the file system and fix the clock.
#ifndef VANDREL_PLATFORM_PLATFORM_H_
#define VANDREL_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/date_time.h"
#include "util/stream.h"

namespace vandrel {

struct DirEntry {
  std::string name;  // without the directory
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  bool is_dir = false;
};

enum class OpenMode {
  kCreate,     // new empty file, replacing one of that name; exclusive lock taken before emptying
  kRead,       // existing file, shared lock: others may read but not write
  kReadWrite,  // existing file, exclusive lock
};

// Held while alive; released on destruction.
class Lock {
 public:
  virtual ~Lock() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Entries of the directory part of `pattern` (up to its last '/'; the current directory when
  // there is none) whose names match its last part: '*' any run, '?' one character, letters
  // compared without regard to ASCII case. Names beginning with a dot are included; "." and ".."
  // never. Directories only with `include_dirs`. Sorted by the bytes of the name. A directory that
  // cannot be read gives no entries.
  virtual std::vector<DirEntry> FindFiles(const std::string& pattern, bool include_dirs) = 0;
  // True when the exact name (case-sensitive) exists as any kind of entry. Empty gives false.
  virtual bool PathExists(const std::string& name) = 0;
  // Raises FileError when the file cannot be opened, created or locked (the lock never waits).
  virtual std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) = 0;
  // Renames within one file system. Without `replace` an existing target makes it fail.
  virtual bool RenameFile(const std::string& from, const std::string& to, bool replace) = 0;
  virtual bool DeleteFile(const std::string& path) = 0;
  // Makes the directory's entries durable (fsync of the directory); "" is the current directory.
  virtual bool SyncDir(const std::string& dir) = 0;
  // Exclusive lock on a directory, waiting for other holders. Raises FileError on failure.
  virtual std::unique_ptr<Lock> LockDir(const std::string& dir) = 0;
  // Device and inode of an existing entry; false when it cannot be examined.
  virtual bool FileIdOf(const std::string& path, uint64_t* dev, uint64_t* ino) = 0;

  // Local date and time now.
  virtual DateTime Now() = 0;
  // Milliseconds since the system started; false when the host cannot tell.
  virtual bool MillisecondsSinceBoot(uint32_t* ms) = 0;
  // A random number in 0 .. range - 1 (range > 0).
  virtual uint32_t Random(uint32_t range) = 0;
  // The first MSGID serial of a run when the host fixes it (tests of the real binary); nullopt
  // when it is to be derived from the clock.
  virtual std::optional<uint32_t> FixedSeed() { return std::nullopt; }
  // Nanoseconds of a steady clock, for phase times that only benchmarks ask for; false when they
  // did not ask (the default), and then the run times nothing.
  virtual bool PhaseClock(uint64_t* /*ns*/) { return false; }
};

// Forwards every call to another platform; tests subclass it to change single calls.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform& target) : target_(target) {}
  std::vector<DirEntry> FindFiles(const std::string& p, bool d) override {
    return target_.FindFiles(p, d);
  }
  bool PathExists(const std::string& n) override { return target_.PathExists(n); }
  std::unique_ptr<Stream> OpenFile(const std::string& p, OpenMode m) override {
    return target_.OpenFile(p, m);
  }
  bool RenameFile(const std::string& f, const std::string& t, bool r) override {
    return target_.RenameFile(f, t, r);
  }
  bool DeleteFile(const std::string& p) override { return target_.DeleteFile(p); }
  bool SyncDir(const std::string& d) override { return target_.SyncDir(d); }
  std::unique_ptr<Lock> LockDir(const std::string& d) override { return target_.LockDir(d); }
  bool FileIdOf(const std::string& p, uint64_t* dev, uint64_t* ino) override {
    return target_.FileIdOf(p, dev, ino);
  }
  DateTime Now() override { return target_.Now(); }
  bool MillisecondsSinceBoot(uint32_t* ms) override { return target_.MillisecondsSinceBoot(ms); }
  uint32_t Random(uint32_t range) override { return target_.Random(range); }
  std::optional<uint32_t> FixedSeed() override { return target_.FixedSeed(); }
  bool PhaseClock(uint64_t* ns) override { return target_.PhaseClock(ns); }

 protected:
  Platform& target() { return target_; }

 private:
  Platform& target_;
};

// The host's platform. When the environment variable VANDREL_FIXED_TIME holds
// "YYYY-MM-DD hh:mm:ss", Now() answers that time, and when VANDREL_FIXED_SEED holds a number
// below 2^32 (decimal, or hexadecimal after "0x"), FixedSeed() answers it (for tests of the real
// binary). When VANDREL_PHASE_TIMES is "1", PhaseClock() answers (for benchmarks).
Platform& HostPlatform();

// A platform whose clock stands still at a given local time (for tests).
class FixedClockPlatform : public PlatformWrapper {
 public:
  FixedClockPlatform(Platform& target, DateTime now) : PlatformWrapper(target), now_(now) {}
  DateTime Now() override { return now_; }
  void SetNow(DateTime now) { now_ = now; }
  bool MillisecondsSinceBoot(uint32_t* ms) override {
    *ms = 0x12345678;
    return true;
  }

 private:
  DateTime now_;
};

// Wildcard match of a file name: '*' and '?', ASCII letters without regard to case.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// The directory part of a path up to and including its last '/', '\\' or ':'.
std::string DirectoryPart(const std::string& path);

// Reads a whole file with one read; raises FileError when it cannot be opened, StreamError
// when it cannot be read whole.
std::string ReadWholeFile(Platform& platform, const std::string& path);

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_PLATFORM_H_
