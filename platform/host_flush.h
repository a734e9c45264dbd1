// The flush of several files at once that both host layers share.
#ifndef VANDREL_PLATFORM_HOST_FLUSH_H_
#define VANDREL_PLATFORM_HOST_FLUSH_H_

#include <cassert>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "util/errors.h"
#include "util/io_status.h"
#include "util/parallel.h"
#include "util/stream.h"

namespace vandrel {

// How many flushes of one call wait side by side (run_bench, pkt_size_limit=1048576).
inline constexpr size_t kFlushThreads = 16;

// Flushes `streams` and returns one status per stream, in place. The host layer's own streams
// (of type HostStream) are first handed to `start`, in order on this thread, and then flushed on
// up to kFlushThreads threads; any other stream is flushed on this thread, since a wrapper's
// stream need not be safe on another.
template <class HostStream, class Start>
std::vector<IoStatus> FlushSideBySide(std::span<Stream* const> streams, const Start& start) {
  assert(DistinctStreams(streams));
  std::vector<IoStatus> out(streams.size());
  std::vector<std::pair<size_t, HostStream*>> files;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (auto* file = dynamic_cast<HostStream*>(streams[i]))
      files.emplace_back(i, file);
    else
      out[i] = streams[i]->Flush();
  }
  for (auto& file : files) start(*file.second);
  RunOnThreads(files.size(), kFlushThreads,
               [&](size_t k) { out[files[k].first] = files[k].second->Flush(); });
  return out;
}

// How many reads of one Platform::ReadFiles run side by side (run_bench: the parallel I/O floor
// reads with as many).
inline constexpr size_t kReadThreads = 8;

// Platform::WriteFiles of a host layer: on up to kFlushThreads threads each file is created
// through `platform`, written and its writeback started (`start`, for the host's own streams), so
// that laying out one file, the writes of others and the disk overlap; then all are flushed on as
// many threads, so that the file system commits their metadata in a few journal transactions
// rather than one each (run_bench, pkt_size_limit=1048576: a flush right after each write took a
// third longer). Every file is tried, whatever became of the others.
template <class HostStream, class Start>
std::vector<FileWritten> WriteSideBySide(Platform& platform, std::span<const FileWrite> files,
                                         const Start& start) {
  std::vector<FileWritten> out(files.size());
  std::vector<std::unique_ptr<Stream>> streams(files.size());
  RunOnThreads(files.size(), kFlushThreads, [&](size_t k) {
    try {
      std::unique_ptr<Stream> stream = platform.OpenFile(files[k].path, OpenMode::kCreate);
      out[k].created = true;
      files[k].write(*stream);
      if (auto* file = dynamic_cast<HostStream*>(stream.get())) start(*file);
      streams[k] = std::move(stream);
    } catch (...) {
      out[k].error = std::current_exception();
    }
  });
  RunOnThreads(files.size(), kFlushThreads, [&](size_t k) {
    if (!streams[k]) return;
    if (const IoStatus flushed = streams[k]->Flush(); !flushed)
      out[k].error =
          std::make_exception_ptr(FileError("Cannot write file", files[k].path, flushed.err()));
    streams[k].reset();
  });
  return out;
}

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HOST_FLUSH_H_
