// Transparent huge pages for the memory a toss fills with records.
#ifndef VANDREL_PLATFORM_HEAP_PAGES_H_
#define VANDREL_PLATFORM_HEAP_PAGES_H_

#include <cstdint>

namespace vandrel {

// A run keeps every record in memory until the save; with 4 KiB pages a good part of the toss
// goes to first touches of fresh pages. Where the system gives huge pages only to memory marked
// for them, this marks the heap as it grows. Only a hint: without glibc's heap, or when the
// system refuses, nothing changes.
class HugePageHeap {
 public:
  // Lets the heap grow in large steps, so that most of each step is marked before it is touched.
  HugePageHeap();
  HugePageHeap(const HugePageHeap&) = delete;
  HugePageHeap& operator=(const HugePageHeap&) = delete;

  // Marks the part of the heap that has grown since the last call. Cheap when it has not grown.
  void MarkGrowth();

 private:
  uintptr_t marked_end_ = 0;
};

// A thread's own heap otherwise grows one page at a time as its records come, and each growth is
// a call that holds up every other thread's page faults while it runs. This grows the calling
// thread's heap ahead, in a few large steps; call it once when a worker starts. Only a hint, as
// above.
void PrepareThreadHeap();

// Whether the system gives transparent huge pages only to memory marked for them (the "madvise"
// mode), the one mode in which HugePageHeap's marks decide anything. False when it cannot tell.
bool HugePagesOnlyWhereMarked();

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HEAP_PAGES_H_
