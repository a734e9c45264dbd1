// Hints for the heap that a toss fills with records.
#ifndef VANDREL_PLATFORM_HEAP_HINTS_H_
#define VANDREL_PLATFORM_HEAP_HINTS_H_

namespace vandrel {

// They change no result, and by default there are none; a host that can place a growing heap
// better (huge pages, threads' heaps grown ahead) takes them. BeginRecordHeap comes once before
// the first packet and RecordHeapGrew after each packet's records have joined the store, both
// from the thread that drives the run; PrepareWorkerHeap from each parsing thread as it starts,
// so several may call it at once.
class RecordHeapHints {
 public:
  virtual ~RecordHeapHints() = default;
  virtual void BeginRecordHeap() {}
  virtual void RecordHeapGrew() {}
  virtual void PrepareWorkerHeap() {}
};

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HEAP_HINTS_H_
