// Work spread over a few threads: independent tasks (RunOnThreads), and a loop cut into
// consecutive parts (RunInParts), on threads kept for the process (util/parallel.cc). The other
// homes of threads are util/ordered_pool.h and the hosts' flushes while writing
// (platform/host_flush.h).
#ifndef VANDREL_UTIL_PARALLEL_H_
#define VANDREL_UTIL_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace vandrel {

// Calls work() on the calling thread and on up to `helpers` threads kept for such calls (started
// the first time they are wanted, then kept for the process, since starting a thread costs more
// than many small tasks take), and returns once every call has returned. A helper that has not
// started by the time the caller's own call returns is not started at all, so work() must be a
// loop that takes what is left until nothing is, and callers may nest: a caller never waits for
// a call that has not begun. REQUIRES: work does not throw.
void RunWithKeptThreads(size_t helpers, const std::function<void()>& work);

// Calls task(0) .. task(count - 1), each exactly once, on up to max_threads threads (the calling
// one among them), and returns when all have returned. Where no further thread can be started,
// the threads already running do the rest. REQUIRES: task does not throw, and tasks of
// different numbers may run at once.
template <typename Task>
void RunOnThreads(size_t count, size_t max_threads, const Task& task) {
  std::atomic<size_t> next{0};
  const std::function<void()> work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < count;) task(k);
  };
  const size_t threads = std::min(count, max_threads);
  if (threads <= 1) {
    work();
    return;
  }
  RunWithKeptThreads(threads - 1, work);
}

// The cores of the machine, at least one (where it cannot tell).
inline size_t CoreCount() { return std::max<size_t>(std::thread::hardware_concurrency(), 1); }

// How many parts a loop over `n` items takes: one per `min_per_part` items, at most `max_parts`
// and at most the cores of the machine, at least one.
inline size_t PartsFor(size_t n, size_t min_per_part, size_t max_parts) {
  return std::clamp<size_t>(n / std::max<size_t>(min_per_part, 1), 1,
                            std::min(max_parts, CoreCount()));
}

// Calls part(k, begin, end) for k = 0 .. parts - 1, part k covering the items
// n * k / parts .. n * (k + 1) / parts - 1, each part on a thread of its own (the calling one
// among them) as RunOnThreads runs its tasks. Returns once every part has finished; then the
// exception of the first part (in part order) that raised passes on. REQUIRES: parts >= 1, and
// parts that touch disjoint data.
template <typename Part>
void RunInParts(size_t n, size_t parts, const Part& part) {
  assert(parts >= 1);
  std::vector<std::exception_ptr> errors(parts);
  RunOnThreads(parts, parts, [&](size_t k) {
    try {
      part(k, n * k / parts, n * (k + 1) / parts);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  });
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace vandrel

#endif  // VANDREL_UTIL_PARALLEL_H_
