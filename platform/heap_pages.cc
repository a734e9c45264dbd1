// Linux with glibc: the main heap grows by brk, so its end is where sbrk(0) says.
#include "platform/heap_pages.h"

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define VANDREL_HUGE_PAGE_HEAP 1
#endif

namespace vandrel {
namespace {

#ifdef VANDREL_HUGE_PAGE_HEAP
constexpr int kGrowthStep = 64 << 20;
constexpr uintptr_t kPageMask = 4095;

uintptr_t HeapEnd() { return reinterpret_cast<uintptr_t>(::sbrk(0)); }
#endif

}  // namespace

HugePageHeap::HugePageHeap() {
#ifdef VANDREL_HUGE_PAGE_HEAP
  ::mallopt(M_TOP_PAD, kGrowthStep);
  marked_end_ = HeapEnd();
#endif
}

void HugePageHeap::MarkGrowth() {
#ifdef VANDREL_HUGE_PAGE_HEAP
  const uintptr_t end = HeapEnd();
  if (marked_end_ == 0 || end <= marked_end_) return;
  const uintptr_t start = marked_end_ & ~kPageMask;
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  marked_end_ = end;
#endif
}

}  // namespace vandrel
