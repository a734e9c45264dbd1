// Seeding the run's MSGID serials.
#include "palmdb/msg_id_serials.h"

#include <optional>

#include "util/date_time.h"

namespace vandrel {

MsgIdSerials MsgIdSerials::FromPlatform(Platform& platform) {
  if (const std::optional<uint32_t> fixed = platform.FixedSeed()) return MsgIdSerials(*fixed);
  // Two runs in the same second still start apart, by the boot counter.
  const std::optional<uint32_t> ms = platform.MillisecondsSinceBoot();
  const uint32_t high = ms ? (*ms & 0xFF) : (platform.Random(256) & 0xFF);
  return MsgIdSerials((high << 24) | (UnixTimeOf(platform.Now()) & 0xFFFFFF));
}

}  // namespace vandrel
