// How the process's heap gives memory back.
#ifndef VANDREL_PLATFORM_HEAP_TUNING_H_
#define VANDREL_PLATFORM_HEAP_TUNING_H_

namespace vandrel {

// Keeps freed memory of up to a few tens of MiB for the next allocation instead of handing it
// back to the system at once: a run frees and takes again buffers of a MiB or more on many
// threads, and each hand-back and the page faults after it wait on the address-space lock that
// every thread shares (run_bench, 200 MB: the toss took a fifth longer). Changes no result; where
// the heap is not glibc's, nothing happens. Call once, before the threads start.
void TuneProcessHeap();

// A thread's own heap otherwise grows a page at a time as the records it makes pile up, and each
// growth takes the address-space lock that every other thread's page faults wait on (run_bench,
// 200 MB: a twelfth of the toss's time). This grows the calling thread's heap ahead in one step,
// without touching the memory; call it once when a worker starts, after TuneProcessHeap.
void GrowThreadHeap();

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HEAP_TUNING_H_
