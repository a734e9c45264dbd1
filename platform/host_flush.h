// The flush of several files at once that both host layers share.
#ifndef VANDREL_PLATFORM_HOST_FLUSH_H_
#define VANDREL_PLATFORM_HOST_FLUSH_H_

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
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

// The files of one WriteSideBySide, flushed again and again by a thread of their own while they
// are written. A flush then finds only what was written since the last one, and the disk's
// commit of each overlaps the writing of the rest; a flush only at the end waits for all of it
// (run_bench, 200 MB: the final flushes took as long as laying out and writing the files).
template <class HostStream>
class FlushWhileWriting {
 public:
  using EarlyFlush = IoStatus (*)(HostStream&);

  // Without `early` (or a thread for it) nothing is flushed before the end.
  FlushWhileWriting(size_t files, EarlyFlush early) : early_(early), failed_(files) {
    if (!early_) return;
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      early_ = nullptr;
    }
  }
  FlushWhileWriting(const FlushWhileWriting&) = delete;
  FlushWhileWriting& operator=(const FlushWhileWriting&) = delete;
  ~FlushWhileWriting() { Stop(); }

  // File k is flushed from now on until Leave(k) or Stop(). REQUIRES: `file` outlives that.
  void Enter(size_t k, HostStream& file) {
    std::lock_guard lock(mutex_);
    writing_.push_back({k, &file, std::chrono::steady_clock::now() + kFirstFlushAfter});
  }
  void Leave(size_t k) {
    std::lock_guard lock(mutex_);
    std::erase_if(writing_, [k](const Writing& entry) { return entry.k == k; });
  }

  // No further flush; returns once the thread has ended.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // The first failure of an early flush of file k. Its error is the file's, though the final
  // flush may not see it again: the host reports a failed write-back once per open file.
  IoStatus Failure(size_t k) const { return failed_[k]; }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Held through each flush, so that a file leaves only between two of them.
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < writing_.size() && !stopping_; ++i) {
        const Writing entry = writing_[i];
        if (entry.first_flush > now) continue;
        if (const IoStatus status = early_(*entry.file); !status && failed_[entry.k])
          failed_[entry.k] = status;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_; });
    }
  }

  // A file written in less time is flushed only at the end: the flushes of many small files
  // while they are written cost more than they save (run_bench, pkt_size_limit=1048576).
  static constexpr std::chrono::milliseconds kFirstFlushAfter{20};

  struct Writing {
    size_t k;
    HostStream* file;
    std::chrono::steady_clock::time_point first_flush;
  };

  EarlyFlush early_;
  std::vector<IoStatus> failed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Writing> writing_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

// Platform::WriteFiles of a host layer: on up to kFlushThreads threads each file is created
// through `platform`, written and its writeback started (`start`, for the host's own streams), so
// that laying out one file, the writes of others and the disk overlap; meanwhile `early` (when
// given) flushes the host's streams being written (FlushWhileWriting). Then all are flushed on as
// many threads, so that the file system commits their metadata in a few journal transactions
// rather than one each (run_bench, pkt_size_limit=1048576: a flush right after each write took a
// third longer). Every file is tried, whatever became of the others.
template <class HostStream, class Start>
std::vector<FileWritten> WriteSideBySide(Platform& platform, std::span<const FileWrite> files,
                                         const Start& start,
                                         typename FlushWhileWriting<HostStream>::EarlyFlush early) {
  std::vector<FileWritten> out(files.size());
  std::vector<std::unique_ptr<Stream>> streams(files.size());
  FlushWhileWriting<HostStream> flusher(files.size(), early);
  RunOnThreads(files.size(), kFlushThreads, [&](size_t k) {
    try {
      std::unique_ptr<Stream> stream = platform.OpenFile(files[k].path, OpenMode::kCreate);
      out[k].created = true;
      auto* file = dynamic_cast<HostStream*>(stream.get());
      if (file) flusher.Enter(k, *file);
      try {
        files[k].write(*stream);
      } catch (...) {
        flusher.Leave(k);
        throw;
      }
      if (file) start(*file);
      streams[k] = std::move(stream);
    } catch (...) {
      out[k].error = std::current_exception();
    }
  });
  flusher.Stop();
  RunOnThreads(files.size(), kFlushThreads, [&](size_t k) {
    if (!streams[k]) return;
    IoStatus flushed = streams[k]->Flush();
    if (flushed) flushed = flusher.Failure(k);
    if (!flushed)
      out[k].error =
          std::make_exception_ptr(FileError("Cannot write file", files[k].path, flushed.err()));
    streams[k].reset();
  });
  return out;
}

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HOST_FLUSH_H_
