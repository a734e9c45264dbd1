// An in-memory stream that may be read from several threads, as a host file is, for tests of
// the reads in parts side by side (ReadAtInParts and its callers).
#ifndef VANDREL_TESTS_TESTING_PARTS_STREAM_H_
#define VANDREL_TESTS_TESTING_PARTS_STREAM_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "util/stream.h"

namespace vandrel::testing {

// Its ReadAt at offset `short_at` moves nothing (-1: none does); each ReadAt is counted in
// `*reads_at` when given, which outlives the stream.
class PartsStream : public MemoryStream {
 public:
  explicit PartsStream(std::string data, int64_t short_at = -1,
                       std::atomic<int>* reads_at = nullptr)
      : MemoryStream(std::move(data)), short_at_(short_at), reads_at_(reads_at) {}
  bool ReadsAtFromThreads() const override { return true; }
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    if (reads_at_ != nullptr) ++*reads_at_;
    if (offset == short_at_) return 0;
    const int64_t n = std::clamp<int64_t>(Size() - offset, 0, count);
    if (n > 0) std::memcpy(buffer, data().data() + offset, static_cast<size_t>(n));
    return n;
  }

 private:
  int64_t short_at_;
  std::atomic<int>* reads_at_;
};

}  // namespace vandrel::testing

#endif  // VANDREL_TESTS_TESTING_PARTS_STREAM_H_
