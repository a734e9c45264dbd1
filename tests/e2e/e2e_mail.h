// Mail for the end-to-end tests: packets built from a few fields per message, duplicate
// databases built from their keys, and the records of every .pdb file of a directory read back.
#ifndef VANDREL_TESTS_E2E_E2E_MAIL_H_
#define VANDREL_TESTS_E2E_E2E_MAIL_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "tests/testing/test_util.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel::testing {

struct Mail {
  std::string area = "TEST.ECHO";
  uint32_t msgid = 0;  // 0: no MSGID line at all
  std::string subject;
  std::string from = "Sender";
  std::string to = "All";
  std::string date = "05 Jan 03  10:00:00";
  std::string msgid_text = "";  // not empty: the MSGID line's value as written, for msgid's
  std::vector<std::string> kludges = {};  // further control lines, without the byte 1
  std::vector<std::string> body = {};     // empty: "Body of " + subject
  bool lf_line_ends = false;  // the text's lines end in LF, as a Unix program writes them
};

inline std::string MailPacket(const std::vector<Mail>& mails) {
  std::vector<PktMessageFields> messages;
  for (const Mail& mail : mails) {
    EchoTextFields text;
    text.area = mail.area;
    if (mail.msgid != 0) text.msgid = StrPrintf("2:5020/1 %08x", mail.msgid);
    if (!mail.msgid_text.empty()) text.msgid = mail.msgid_text;
    text.kludges = mail.kludges;
    text.body = mail.body;
    if (text.body.empty()) text.body = {"Body of " + mail.subject};
    text.tear = "---";
    text.origin_text = "Test";
    text.origin_address = "2:5020/1";
    PktMessageFields m;
    m.from_name = mail.from;
    m.to_name = mail.to;
    m.subject = mail.subject;
    m.date = mail.date;
    m.text = ComposeEchoText(text);
    if (mail.lf_line_ends) std::replace(m.text.begin(), m.text.end(), '\r', '\n');
    messages.push_back(m);
  }
  return BuildPacket(messages);
}

// A packet of `n` numbered messages from `first` on, all in `area`: MSGID serial 0x1000 + i,
// subject "m<i>", a dated day of January 2003 each and a text of about 220 bytes.
inline std::string NumberedPacket(const std::string& area, int first, int n) {
  std::vector<PktMessageFields> messages;
  for (int i = first; i < first + n; ++i) {
    EchoTextFields text;
    text.area = area;
    text.msgid = StrPrintf("2:5020/1 %08x", 0x1000 + i);
    text.body = {StrPrintf("Text of message %d", i), std::string(200, 'x')};
    PktMessageFields m;
    m.from_name = "Sender";
    m.subject = StrPrintf("m%d", i);
    m.date = FormatFidoDate(2003, 1, 1 + i % 28, 10, 0, 0);
    m.text = ComposeEchoText(text);
    messages.push_back(m);
  }
  return BuildPacket(messages);
}

// A duplicate database of exactly these keys: 4-byte little-endian keys and nothing else.
inline std::string DupDatabase(const std::vector<uint32_t>& keys) {
  std::string out;
  for (uint32_t k : keys)
    for (int b = 0; b < 4; ++b) out += static_cast<char>((k >> (8 * b)) & 0xFF);
  return out;
}

struct Record {
  uint32_t msgid = 0;
  std::string area, subject, date, text;
};

// The records of every .pdb file in `dir`, files in name order, records in file order.
inline std::vector<Record> ReadRecords(const std::string& dir) {
  std::vector<Record> out;
  for (const std::string& name : ListDir(dir)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pdb") != 0) continue;
    MessageStore db(HostPlatform());
    db.LoadFromFile(dir + "/" + name);
    for (int i = 0; i < db.Count(); ++i) {
      RecordHeader h = db.GetHeader(i);
      out.push_back({h.MsgId(), std::string(h.Area()), std::string(h.Subject()),
                     std::string(h.DateText()), db.GetText(i)});
    }
  }
  return out;
}

// "area|subject" of each record, sorted: what ended up where, whatever the file order.
inline std::vector<std::string> Placement(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.area + "|" + r.subject);
  std::sort(out.begin(), out.end());
  return out;
}

// The name of the first .pdb of a run under the fixed clock 2003-01-05 14:30:01.
inline std::string FirstPdbName() {
  DateTime t = 0;
  TryEncodeDateTime({2003, 1, 5, 14, 30, 1, 0}, &t);
  return StrPrintf("fido%08X.pdb", UnixTimeOf(t));
}

}  // namespace vandrel::testing

#endif  // VANDREL_TESTS_E2E_E2E_MAIL_H_
