// The record unique-ID counter. The run is single-threaded, so a plain variable serves.
#include "palmdb/record_id.h"

#include "util/date_time.h"

namespace vandrel {
namespace {

uint32_t g_next_unique_id = 0;

}  // namespace

void SeedRecordUniqueId(Platform& platform) {
  uint32_t ms = 0;
  uint32_t high = platform.MillisecondsSinceBoot(&ms) ? (ms & 0xFF) : (platform.Random(256) & 0xFF);
  g_next_unique_id = (high << 24) | (UnixTimeOf(platform.Now()) & 0xFFFFFF);
}

uint32_t NextUniqueId() { return g_next_unique_id++; }

void SetRecordUniqueIdForTesting(uint32_t value) { g_next_unique_id = value; }

}  // namespace vandrel
