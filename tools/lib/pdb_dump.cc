// Formatting of stored messages for reading without a handheld.
#include "tools/lib/pdb_dump.h"

#include "tools/lib/cp1251.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Control bytes other than tab and line feed would disturb a terminal; show them as escapes.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: where plain char is signed, Cyrillic bytes from 0x80 up would be
  // negative, pass the test below 0x20 and come out as escapes.
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n') {
      out += StrPrintf("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // The escapes are plain ASCII, which the conversion copies unchanged.
  return Cp1251ToUtf8(out);
}

// Only the value is escaped, the label goes out as given. A line feed inside a value is kept, so
// such a field runs over several lines.
void AddField(std::string* out, const char* label, std::string_view value) {
  *out += label;
  *out += Printable(value);
  *out += '\n';
}

}  // namespace

std::string DumpFidoDb(const MessageStore& db, const std::string& title) {
  const PdbHeader& h = db.Header();
  std::string out = StrPrintf("== %s: %d records, name \"", title.c_str(), db.Count());
  // These are appended as strings, not formatted with %s, because they can hold NUL bytes, which
  // would cut a C string short; Printable shows them as \x00.
  out += Printable(h.Name());
  out += "\", type \"";
  out += Printable(h.Type());
  out += "\", creator \"";
  out += Printable(h.Creator());
  out += "\"\n";
  for (int i = 0; i < db.Count(); ++i) {
    RecordHeader r = db.GetHeader(i);
    out += StrPrintf("-- record %d of %d\n", i + 1, db.Count());
    AddField(&out, "Area:      ", r.Area());
    AddField(&out, "Date:      ", r.DateText());
    AddField(&out, "From:      ", r.FromName());
    AddField(&out, "Origin:    ", r.OriginAddr());
    AddField(&out, "To:        ", r.ToName());
    AddField(&out, "Subject:   ", r.Subject());
    out += StrPrintf("MsgId:     %08X\n", r.MsgId());
    out += StrPrintf("ReplyId:   %08X\n", r.ReplyId());
    out += StrPrintf("Attribute: 0x%04X\n", r.Attribute());
    out += '\n';
    out += Printable(db.GetText(i));
    // The first line feed ends the last text line, the second makes the empty line before the next
    // record.
    out += "\n\n";
  }
  return out;
}

}  // namespace vandrel
