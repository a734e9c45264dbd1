// How the duplicate ring keys a message: by its MSGID serial (the record's MsgId), or by a hash
// of its whole MSGID text, which tells apart two systems' messages that share a serial.
#ifndef VANDREL_DUPECHECK_MSGID_KEY_H_
#define VANDREL_DUPECHECK_MSGID_KEY_H_

#include <cstdint>
#include <string_view>

namespace vandrel {

enum class DuplicateKey { kSerial, kMsgIdText };

// The key of a MSGID value (origin address and serial, blanks around them removed, as
// PacketMessage::msgid_text holds it): its 32-bit FNV-1a hash, 1 where that is 0, since key 0 is
// a message without MSGID; 0 for an empty value. See docs/dupdb-format.md.
uint32_t MsgIdTextKey(std::string_view msgid_text);

}  // namespace vandrel

#endif  // VANDREL_DUPECHECK_MSGID_KEY_H_
