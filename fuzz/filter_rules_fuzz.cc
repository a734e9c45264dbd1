// Arbitrary section lines for the rule book, then the filter pass over a small store; the pass
// with deletes removed at the end must leave the store exactly as the one-by-one reference does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fidopkt/packet_message.h"
#include "filter/rule_book.h"
#include "filter/testing/rule_book_reference.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"

namespace {

using vandrel::MessageStore;

// The records cover the cases of area lookup: one area in two cases, which upper-casing brings to
// the same block, an empty area, and a record whose own area is "$ALL$", so that its own block is
// also the all-areas block and must be tried just once.
void Fill(MessageStore& db) {
  struct Fields {
    const char *area, *from, *to, *subject;
  };
  static const Fields kRecords[] = {
      {"LOCAL.TEST", "Sysop", "All", "SPAM offer"},
      {"local.test", "Ann", "Sysop", "Re: hi"},
      {"RU.FIDO", "Bob", "All", "spam"},
      {"", "", "", ""},
      {"$ALL$", "Sysop", "Sysop", "1234"},
      {"PERSONAL", "Robot", "Ann", "[x,y]"},
  };
  for (const Fields& f : kRecords) {
    vandrel::PacketMessage m;
    // Count() grows with each AddMessage, so the ids run from 1 to 6 in store order.
    m.msg_id = static_cast<uint32_t>(db.Count() + 1);
    m.area = f.area;
    m.from_name = f.from;
    m.to_name = f.to;
    m.subject = f.subject;
    m.origin_addr = "2:5020/1";
    m.date_time = 45000.5;
    m.SetLines({"text", "more"});
    db.AddMessage(m);
  }
}

std::vector<std::string> Records(const MessageStore& db) {
  std::vector<std::string> out;
  for (int i = 0; i < db.Count(); ++i) out.emplace_back(db.GetRecord(i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vandrel::FixedClockPlatform platform(vandrel::HostPlatform(), 45000.5);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound includes size, so empty input gives one empty line and "a\n" gives "a" and "".
  while (start <= input.size()) {
    const size_t end = input.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(input.substr(start));
      break;
    }
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  vandrel::RuleBook book;
  book.LoadFromStrings(lines);

  MessageStore marked(platform), one_by_one(platform);
  Fill(marked);
  Fill(one_by_one);
  // Each pass needs its own counter with the same start: with a shared one, the second pass would
  // number its copies differently and the stores would differ.
  vandrel::MsgIdSerials serials(1000), reference_serials(1000);
  book.Apply(marked, serials);
  vandrel::ReferenceApply(book, one_by_one, reference_serials);
  // Compares number, order and content of the records, copies included.
  if (Records(marked) != Records(one_by_one)) std::abort();
  return 0;
}
