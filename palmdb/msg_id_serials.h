// MsgIdSerials: the source of the MSGID serials a run gives to new records (copies made by the
// filters, duplicates moved aside).
#ifndef VANDREL_PALMDB_MSG_ID_SERIALS_H_
#define VANDREL_PALMDB_MSG_ID_SERIALS_H_

#include <cstdint>

#include "platform/platform.h"

namespace vandrel {

class MsgIdSerials {
 public:
  explicit MsgIdSerials(uint32_t first) : next_(first) {}
  // Not copyable: two copies would hand out the same serials.
  MsgIdSerials(const MsgIdSerials&) = delete;
  MsgIdSerials& operator=(const MsgIdSerials&) = delete;

  // The run's source. Starts at platform.FixedSeed() when the host fixes one; otherwise bits
  // 24-31 are the low 8 bits of the milliseconds since boot (Random(256) when the host cannot
  // tell) and bits 0-23 the low 24 bits of the Unix time of platform.Now().
  static MsgIdSerials FromPlatform(Platform& platform);

  // Returns the current serial, then adds 1 (after 0xFFFFFFFF comes 0).
  uint32_t Next() { return next_++; }

 private:
  uint32_t next_;
};

}  // namespace vandrel

#endif  // VANDREL_PALMDB_MSG_ID_SERIALS_H_
