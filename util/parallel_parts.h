// RunInParts: a loop over 0 .. n - 1 cut into consecutive parts that run on threads of their own.
#ifndef VANDREL_UTIL_PARALLEL_PARTS_H_
#define VANDREL_UTIL_PARALLEL_PARTS_H_

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace vandrel {

// How many parts a loop over `n` items takes: one per `min_per_part` items, at most `max_parts`
// and at most the cores of the machine, at least one.
inline size_t PartsFor(size_t n, size_t min_per_part, size_t max_parts) {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(n / std::max<size_t>(min_per_part, 1), 1, std::min(max_parts, cores));
}

// Calls part(k, begin, end) for k = 0 .. parts - 1, part k covering the items
// n * k / parts .. n * (k + 1) / parts - 1: part 0 on the calling thread, each other one on a
// thread of its own, or on the calling thread when the host refuses that thread. Returns once
// every part has finished; then the exception of the first part (in part order) that raised
// passes on. REQUIRES: parts >= 1, and parts that touch disjoint data.
template <typename Part>
void RunInParts(size_t n, size_t parts, const Part& part) {
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](size_t k) {
    try {
      part(k, n * k / parts, n * (k + 1) / parts);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      helpers.reserve(parts);
      for (size_t k = 1; k < parts; ++k) helpers.emplace_back(run, k);
    } catch (const std::exception&) {
    }
    run(0);
    for (size_t k = helpers.size() + 1; k < parts; ++k) run(k);
  }  // the helpers join here
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace vandrel

#endif  // VANDREL_UTIL_PARALLEL_PARTS_H_
