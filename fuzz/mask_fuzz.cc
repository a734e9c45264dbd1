// Arbitrary pattern and text (separated by the first line feed) for the mask matcher. On short
// inputs the fast matcher must give the answer of the backtracking reference; on any input it
// must not crash, read outside the text or raise.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filter/mask.h"
#include "filter/testing/mask_match_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view text =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  vandrel::Mask mask;
  mask.SetPattern(pattern);
  const bool fast = mask.Match(text);

  // The reference backtracks at every run: keep it to inputs where that stays cheap.
  int runs = 0;
  for (const auto& token : mask.tokens()->items())
    runs += token.kind == vandrel::TokenKind::kAnyRun;
  if (pattern.size() <= 24 && text.size() <= 24 && runs <= 4) {
    if (fast != vandrel::ReferenceMatch(*mask.tokens(), text)) std::abort();
  }
  return 0;
}
