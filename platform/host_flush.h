// The flush of several files at once that both host layers share.
#ifndef VANDREL_PLATFORM_HOST_FLUSH_H_
#define VANDREL_PLATFORM_HOST_FLUSH_H_

#include <cassert>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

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

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HOST_FLUSH_H_
