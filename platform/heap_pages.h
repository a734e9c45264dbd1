// The heaps of the threads that parse packets.
#ifndef VANDREL_PLATFORM_HEAP_PAGES_H_
#define VANDREL_PLATFORM_HEAP_PAGES_H_

namespace vandrel {

// A thread's own heap otherwise grows one page at a time as its records come, and each growth is
// a call that holds up every other thread's page faults while it runs. This grows the calling
// thread's heap ahead, in a few large steps; call it once when a worker starts. Only a hint:
// without glibc's heap nothing changes.
void PrepareThreadHeap();

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HEAP_PAGES_H_
