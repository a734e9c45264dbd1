/*
 * Splits a run's time into consecutive slices: a successful clock reading closes one slice,
 * credits it to the named phase and starts the next.
 */
#include "driver/phase_times.h"

#include <cstring>
#include <optional>

#include "util/strutil.h"

namespace vandrel {

PhaseTimes::PhaseTimes(Platform& platform) : platform_(platform) {
  const std::optional<uint64_t> start = platform_.PhaseClock();
  on_ = start.has_value();
  start_ns_ = start.value_or(0);
  last_ns_ = start_ns_;
}

void PhaseTimes::End(const char* phase) {
  if (!on_) return;
  const std::optional<uint64_t> clock = platform_.PhaseClock();
  // last_ns_ stays as it was, so this stretch goes to the next phase that ends.
  if (!clock) return;
  const uint64_t now = *clock;
  const uint64_t spent = now > last_ns_ ? now - last_ns_ : 0;
  last_ns_ = now;
  for (auto& entry : phases_) {
    // Compared by text, since equal literals may have different addresses.
    if (std::strcmp(entry.first, phase) == 0) {
      entry.second += spent;
      return;
    }
  }
  phases_.emplace_back(phase, spent);
}

std::string PhaseTimes::Summary() const {
  if (!on_) return {};
  std::string text = "phase times:";
  for (const auto& [name, ns] : phases_)
    text += StrPrintf(" %s %.3f s,", name, static_cast<double>(ns) / 1e9);
  // Counts up to the last timed End; later time is left out.
  text += StrPrintf(" total %.3f s", static_cast<double>(last_ns_ - start_ns_) / 1e9);
  return text;
}

}  // namespace vandrel
