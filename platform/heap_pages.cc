// Linux with glibc: each thread that allocates gets a heap (an arena) of its own.
#include "platform/heap_pages.h"

#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__) && !defined(VANDREL_PORTABLE_POSIX)
#define VANDREL_THREAD_HEAP 1
#endif

namespace vandrel {
namespace {

#ifdef VANDREL_THREAD_HEAP
// Steps below the allocator's threshold for mappings of their own, so that they come from the
// thread's heap; as many as nearly fill that heap (64 MiB), since past the room once given it
// grows by a page per allocation, each growth a call that waits on every other thread's.
constexpr size_t kThreadHeapStep = size_t{120} << 10;
constexpr int kThreadHeapSteps = 520;
#endif

}  // namespace

void PrepareThreadHeap() {
#ifdef VANDREL_THREAD_HEAP
  // The heap keeps the room it was once given when the blocks go back, so later allocations
  // within it need no call.
  void* blocks[kThreadHeapSteps];
  for (auto& block : blocks) {
    block = std::malloc(kThreadHeapStep);
    // A write keeps the compiler from leaving out the allocation.
    if (block) *static_cast<volatile char*>(block) = 0;
  }
  for (int i = kThreadHeapSteps - 1; i >= 0; --i) std::free(blocks[i]);
#endif
}

}  // namespace vandrel
