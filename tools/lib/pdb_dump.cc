// Formatting of stored messages for reading without a handheld.
#include "tools/lib/pdb_dump.h"

#include "platform/strutil.h"
#include "tools/lib/cp1251.h"

namespace vandrel {
namespace {

// Control bytes other than tab and line feed would disturb a terminal; show them as escapes.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n') {
      out += StrPrintf("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return Cp1251ToUtf8(out);
}

}  // namespace

std::string DumpFidoDb(const TPalmFidoDB& db, const std::string& title) {
  const PdbHeader& h = db.Header();
  std::string out = StrPrintf("== %s: %d records, name \"", title.c_str(), db.Count());
  out += Printable(h.Name());
  out += "\", type \"" + Printable(h.Type()) + "\", creator \"" + Printable(h.Creator()) + "\"\n";
  for (int i = 0; i < db.Count(); ++i) {
    TFidoRecordHeader r = db.GetHeader(i);
    out += StrPrintf("-- record %d of %d\n", i + 1, db.Count());
    out += "Area:      " + Printable(r.Area()) + "\n";
    out += "Date:      " + Printable(r.DateText()) + "\n";
    out += "From:      " + Printable(r.FromName()) + "\n";
    out += "Origin:    " + Printable(r.OriginAddr()) + "\n";
    out += "To:        " + Printable(r.ToName()) + "\n";
    out += "Subject:   " + Printable(r.Subject()) + "\n";
    out += StrPrintf("MsgId:     %08X\n", r.MsgId());
    out += StrPrintf("ReplyId:   %08X\n", r.ReplyId());
    out += StrPrintf("Attribute: 0x%04X\n", r.Attribute());
    out += "\n" + Printable(db.GetText(i)) + "\n\n";
  }
  return out;
}

}  // namespace vandrel
