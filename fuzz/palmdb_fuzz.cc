// Arbitrary bytes as a message store file: each input loads, or fails with an error after which
// the store is empty. A file that loads must save and load again to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fidopkt/packet_message.h"
#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "util/errors.h"
#include "util/stream.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel;
  static FixedClockPlatform platform(HostPlatform(), 37000.5);
  MessageStore db(platform);
  PacketMessage held;  // a record held before the load, which a failed load frees too
  held.area = "HELD";
  held.SetLines({"text"});
  db.AddMessage(held);

  MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  try {
    db.LoadFromStream(stream);
  } catch (const Error&) {
    Check(db.Count() == 0);
    return 0;
  }
  Check(db.Count() >= 1);
  for (int i = 0; i < db.Count(); ++i) {
    RecordHeader h = db.GetHeader(i);
    Check(db.GetRecord(i).size() == RecordHeader::kSize + h.TextLength());
    Check(db.GetText(i).size() <= h.TextLength());  // a foreign text may lack its NUL
  }
  db.Sort();
  MemoryStream saved;
  const uint32_t next = db.SaveToStream(saved, 0, 0);
  saved.SetPosition(0);
  MessageStore again(platform);
  again.LoadFromStream(saved);
  Check(static_cast<uint32_t>(again.Count()) == next);
  for (int i = 0; i < again.Count(); ++i) Check(again.GetRecord(i) == db.GetRecord(i));
  return 0;
}
