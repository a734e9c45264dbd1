// Runs a number of independent tasks on a few threads, for host layers whose calls wait on the
// disk side by side.
#ifndef VANDREL_PLATFORM_RUN_ON_THREADS_H_
#define VANDREL_PLATFORM_RUN_ON_THREADS_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vandrel {

// Calls task(0) .. task(count - 1), each exactly once, on up to max_threads threads (the calling
// one among them), and returns when all have returned. Where no further thread can be started,
// the threads already running do the rest. REQUIRES: task does not throw, and tasks of
// different numbers may run at once.
template <typename Task>
void RunOnThreads(size_t count, size_t max_threads, const Task& task) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < count;) task(k);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(count, max_threads); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_RUN_ON_THREADS_H_
