// Linux with glibc: each thread that allocates gets a heap (an arena) of its own.
#include "platform/heap_tuning.h"

#if defined(__linux__) && defined(__GLIBC__) && !defined(VANDREL_PORTABLE_POSIX)
#include <malloc.h>
#define VANDREL_GLIBC_HEAP 1
#endif

#include <cstddef>
#include <cstdlib>

namespace vandrel {

void TuneProcessHeap() {
#ifdef VANDREL_GLIBC_HEAP
  // The largest threshold glibc takes for blocks served from a thread's heap (half its 64 MiB),
  // so that the 1 MiB pieces and write buffers are reused rather than mapped and unmapped.
  constexpr int kMapThreshold = 32 << 20;
  // Free room at the top of a heap that is kept rather than given back.
  constexpr int kTrimThreshold = 64 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void GrowThreadHeap() {
#ifdef VANDREL_GLIBC_HEAP
  // Below the threshold for mappings of their own, the block comes from the thread's heap and
  // grows it in one call; freed, it stays as the heap's room, being below the trim threshold.
  constexpr size_t kAhead = size_t{30} << 20;
  if (void* block = std::malloc(kAhead)) {
    *static_cast<volatile char*>(block) = 0;  // keeps the compiler from leaving it out
    std::free(block);
  }
#endif
}

}  // namespace vandrel
