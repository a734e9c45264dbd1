// Linux with glibc: the main heap grows by brk, so its end is where sbrk(0) says.
#include "platform/heap_pages.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#if defined(__linux__) && defined(__GLIBC__) && !defined(VANDREL_PORTABLE_POSIX)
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

// Steps below the allocator's threshold for mappings of their own, so that they come from the
// thread's heap; as many as nearly fill that heap (64 MiB), since past the room once given it
// grows by a page per allocation, each growth a call that waits on every other thread's.
constexpr size_t kThreadHeapStep = size_t{120} << 10;
constexpr int kThreadHeapSteps = 520;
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

void PrepareThreadHeap() {
#ifdef VANDREL_HUGE_PAGE_HEAP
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

bool HugePagesOnlyWhereMarked() {
#ifdef VANDREL_HUGE_PAGE_HEAP
  // The kernel shows its choice in brackets: "always [madvise] never".
  std::FILE* mode = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (mode == nullptr) return false;
  char text[128] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, mode);
  std::fclose(mode);
  return std::string_view(text, n).find("[madvise]") != std::string_view::npos;
#else
  return false;
#endif
}

}  // namespace vandrel
