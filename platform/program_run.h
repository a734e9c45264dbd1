// What the host is asked when it runs another program (an external unpacker) for the run, and
// what it answers.
#ifndef VANDREL_PLATFORM_PROGRAM_RUN_H_
#define VANDREL_PLATFORM_PROGRAM_RUN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vandrel {

// An entry of a directory as it is, a final symbolic link not followed.
enum class EntryKind { kFile, kDir, kLink, kOther };
struct DirItem {
  std::string name;  // without the directory
  EntryKind kind = EntryKind::kFile;
  int64_t size = 0;    // of a file; 0 for the others
  uint64_t links = 1;  // names of the same file (hard links)
};

struct ProgramRun {
  // argv[0] is the program: a path, or a bare name looked up in the PATH of the run. Every
  // argument is handed over as it is, one word each; no shell sees them.
  std::vector<std::string> argv;
  std::string dir;  // the child's current directory
  uint32_t time_limit_ms = 0;
  // The largest file the child may write; writing past it fails in the child. 0: no limit.
  uint64_t file_size_limit = 0;
  // When not "", the child is stopped as soon as the regular files under this directory (and its
  // subdirectories, links not followed) add up to more than `watch_limit` bytes.
  std::string watch_dir;
  uint64_t watch_limit = 0;
  size_t output_limit = 4096;  // bytes of standard output and error kept, the rest read and dropped
};

struct ProgramOutcome {
  enum class End {
    kExited,     // `code` is its exit code
    kSignal,     // ended by signal `code` (POSIX) that the run did not send
    kTimeLimit,  // stopped at the time limit
    kOverTotal,  // stopped when the watched directory grew past its limit
  };
  End end = End::kExited;
  int code = 0;
  std::string output;  // standard output and error as they came, at most output_limit bytes
};

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_PROGRAM_RUN_H_
