// The process-wide record unique-ID counter that hands out new MsgId values.
#ifndef VANDREL_PALMDB_RECORD_ID_H_
#define VANDREL_PALMDB_RECORD_ID_H_

#include <cstdint>

#include "platform/platform.h"

namespace vandrel {

// Called once at program start, before the first store is created. Bits 24-31 get the low 8
// bits of the milliseconds since boot (Random(256) when the host cannot tell), bits 0-23 the low
// 24 bits of the Unix time of platform.Now().
void SeedRecordUniqueId(Platform& platform);

// Returns the current value and then adds 1 (after 0xFFFFFFFF it wraps to 0).
uint32_t NextUniqueId();

void SetRecordUniqueIdForTesting(uint32_t value);

}  // namespace vandrel

#endif  // VANDREL_PALMDB_RECORD_ID_H_
