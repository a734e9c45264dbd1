// Stores filled from a few fields per message and described by their records, for the tests of
// the passes over a store (duplicates, filters).
#ifndef VANDREL_PALMDB_TESTING_STORE_CONTENTS_H_
#define VANDREL_PALMDB_TESTING_STORE_CONTENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fidopkt/packet_message.h"
#include "palmdb/message_store.h"
#include "util/date_time.h"

namespace vandrel {

// One message of one text line; the fields a pass looks at, the rest empty. Every member has
// an initializer, so that designated initializers may leave any out.
struct StoreMail {
  uint32_t msg_id = 0;
  std::string area{};
  std::string subject{};
  std::string from = "Ann";
  std::string to{};
  std::string origin{};  // the origin address
  DateTime date = 0;
  std::string text{};
};

inline void AddMail(MessageStore& db, const StoreMail& mail) {
  PacketMessage m;
  m.msg_id = mail.msg_id;
  m.area = mail.area;
  m.subject = mail.subject;
  m.from_name = mail.from;
  m.to_name = mail.to;
  m.origin_addr = mail.origin;
  m.date_time = mail.date;
  m.SetLines({mail.text});
  db.AddMessage(m);
}

// "AREA#MsgId" per record, in store order.
inline std::vector<std::string> DescribeRecords(const MessageStore& db) {
  std::vector<std::string> out;
  for (int i = 0; i < db.Count(); ++i) {
    const RecordHeader h = db.GetHeader(i);
    out.push_back(std::string(h.Area()) + "#" + std::to_string(h.MsgId()));
  }
  return out;
}

}  // namespace vandrel

#endif  // VANDREL_PALMDB_TESTING_STORE_CONTENTS_H_
