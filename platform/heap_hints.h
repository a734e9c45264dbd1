// Hints for the heaps of the threads that parse packets.
#ifndef VANDREL_PLATFORM_HEAP_HINTS_H_
#define VANDREL_PLATFORM_HEAP_HINTS_H_

namespace vandrel {

// They change no result, and by default there are none; a host that can place a growing heap
// better (a thread's heap grown ahead) takes them. PrepareWorkerHeap comes from each parsing
// thread as it starts, so several may call it at once.
class RecordHeapHints {
 public:
  virtual ~RecordHeapHints() = default;
  virtual void PrepareWorkerHeap() {}
};

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HEAP_HINTS_H_
