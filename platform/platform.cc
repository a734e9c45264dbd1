// The Platform interface's own defaults, and the names of its kinds of entry.
#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/errors.h"

namespace vandrel {

// Works in two passes: every file is created and written first, then all are flushed in one
// FlushFiles call. The first exception ends the work: with three files and a throw from the
// second's `write`, out[1] has `created` and the error, out[2] stays as constructed, and the first
// stream closes without a flush.
std::vector<FileWritten> Platform::WriteFiles(std::span<const FileWrite> files) {
  std::vector<FileWritten> out(files.size());
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      std::unique_ptr<Stream> stream = OpenFile(files[i].path, OpenMode::kCreate);
      // Set before `write` runs, so a caller can tell a file that exists but failed in writing
      // from one that could not be opened.
      out[i].created = true;
      files[i].write(*stream);
      streams.push_back(std::move(stream));
    } catch (...) {
      out[i].error = std::current_exception();
      return out;
    }
  }
  std::vector<Stream*> open;
  for (const auto& stream : streams) open.push_back(stream.get());
  // Reached only when no file threw, so streams, statuses and `files` share the same indexes.
  const std::vector<IoStatus> flushed = FlushFiles(open);
  for (size_t i = 0; i < flushed.size(); ++i)
    if (!flushed[i])
      out[i].error =
          std::make_exception_ptr(FileError("Cannot write file", files[i].path, flushed[i].err()));
  return out;
}

uint64_t Platform::SteadyMilliseconds() {
  // The steady clock's starting point is arbitrary; only differences between two answers mean
  // anything.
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
  // Reached only by a value outside the enumeration.
  return "?";
}

// A platform without the calls for external unpackers fails them as a host without them would.
std::vector<DirItem> Platform::ListDir(const std::string& dir) {
  throw FileError("Cannot list directory", dir, ENOSYS);
}
IoStatus Platform::CreateDir(const std::string&) { return IoStatus::Failure(ENOSYS); }
IoStatus Platform::RemoveTree(const std::string&) { return IoStatus::Failure(ENOSYS); }
// A string has no room for a status, so this throws where CreateDir and RemoveTree return a
// failure.
std::string Platform::FullPath(const std::string& path) {
  throw FileError("Cannot examine", path, ENOSYS);
}
ProgramOutcome Platform::RunProgram(const ProgramRun& run) {
  // An empty argv has no argv[0] to name, so the error then carries an empty name.
  throw FileError("Cannot run program", run.argv.empty() ? "" : run.argv[0], ENOSYS);
}

}  // namespace vandrel
