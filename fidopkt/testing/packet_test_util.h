// Byte images of packed messages and packets for the fidopkt tests.
#ifndef VANDREL_FIDOPKT_TESTING_PACKET_TEST_UTIL_H_
#define VANDREL_FIDOPKT_TESTING_PACKET_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace vandrel::testing {

// A packed message as written. The image is put together here, word by word, independently of
// PackedMessageHeader, so that the tests check its layout instead of repeating it.
struct RawMessage {
  uint16_t type = 2;
  uint16_t orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0, attribute = 0, cost = 0;
  std::string date = "01 Jan 86  02:34:56";
  std::string to = "All";
  std::string from = "Sysop";
  std::string subject = "Test";
  std::string text = "Hello\r";
};

// A message of the default fields with the given text.
inline RawMessage Text(const std::string& text) {
  RawMessage m;
  m.text = text;
  return m;
}

inline std::string MessageBytes(const RawMessage& m) {
  std::string out(14, '\0');
  const uint16_t words[7] = {m.type,     m.orig_node, m.dest_node, m.orig_net,
                             m.dest_net, m.attribute, m.cost};
  for (int i = 0; i < 7; ++i) PutLE16(&out[2 * i], words[i]);
  for (const std::string* s : {&m.date, &m.to, &m.from, &m.subject, &m.text}) {
    out += *s;
    out.push_back('\0');
  }
  return out;
}

// 58 header bytes of a recognisable pattern (byte k is 0xA0 + k), so a test can tell it was kept
// as read.
inline std::string HeaderBytes() {
  std::string h(58, '\0');
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<char>(0xA0 + i);
  return h;
}

inline std::string PacketBytes(const std::vector<RawMessage>& messages,
                               const std::string& tail = std::string(2, '\0')) {
  std::string out = HeaderBytes();
  for (const auto& m : messages) out += MessageBytes(m);
  return out + tail;
}

}  // namespace vandrel::testing

#endif  // VANDREL_FIDOPKT_TESTING_PACKET_TEST_UTIL_H_
