// The Platform interface's own defaults, and the names of its kinds of entry.
#include "platform/platform.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace vandrel {

uint64_t Platform::SteadyMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Platform::Pause(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kAbsent:
      return "nothing";
    case FileKind::kRegular:
      return "a file";
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kLink:
      return "a symbolic link";
    case FileKind::kOther:
      return "a device, FIFO or socket";
  }
  return "?";
}

}  // namespace vandrel
