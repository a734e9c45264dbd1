// PhaseTimes: how long each phase of a run took, for benchmarks. It never changes what a run
// writes on standard output or in the log.
#ifndef VANDREL_DRIVER_PHASE_TIMES_H_
#define VANDREL_DRIVER_PHASE_TIMES_H_

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vandrel {

// Times are taken only when platform.PhaseClock answers; otherwise every call does nothing and
// Summary() is empty. `platform` must outlive the object.
class PhaseTimes {
 public:
  explicit PhaseTimes(Platform& platform);

  // Adds the time since the previous End (or since construction) to `phase`, which must be a
  // string literal; repeated phases add up, in the order they first ended.
  void End(const char* phase);

  // "phase times: toss 1.234 s, sort 0.012 s, ..., total 2.345 s"; empty when not timed.
  std::string Summary() const;

 private:
  Platform& platform_;
  bool on_ = false;
  uint64_t start_ns_ = 0;
  uint64_t last_ns_ = 0;
  std::vector<std::pair<const char*, uint64_t>> phases_;
};

// A phase that ends where its scope does, so that the steps of one phase sit in one block. A
// scope left by an exception ends nothing: a failed run lists the phases it finished, and the
// time of the one it failed in goes to the next phase that ends. `phase` must be a string
// literal.
class PhaseScope {
 public:
  PhaseScope(PhaseTimes& times, const char* phase)
      : times_(times), phase_(phase), exceptions_(std::uncaught_exceptions()) {}
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;
  ~PhaseScope() {
    if (std::uncaught_exceptions() <= exceptions_) times_.End(phase_);
  }

 private:
  PhaseTimes& times_;
  const char* phase_;
  int exceptions_;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_PHASE_TIMES_H_
