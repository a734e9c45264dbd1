// The key of a whole MSGID text.
#include "dupecheck/msgid_key.h"

namespace vandrel {

uint32_t MsgIdTextKey(std::string_view msgid_text) {
  if (msgid_text.empty()) return 0;
  // FNV-1a: stated in a line, the same on every host, and good enough for a ring of keys that
  // only has to tell texts apart.
  uint32_t hash = 2166136261u;
  for (char c : msgid_text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash != 0 ? hash : 1;
}

}  // namespace vandrel
