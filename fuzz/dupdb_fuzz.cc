// Arbitrary bytes as a duplicate database file: the first byte chooses the ring's capacity, the
// rest is the file. The load must leave the ring as the piecewise stream copy of the file's whole
// keys does, the index must answer as the walk over the entries, also after further appends, and
// a save must write the ring's keys oldest first.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dupecheck/duplicate_checker.h"
#include "dupecheck/msgid_ring.h"
#include "platform/mem_platform.h"
#include "util/bytes.h"
#include "util/stream.h"

namespace {

using vandrel::MsgIdRing;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Walk(const MsgIdRing& ring, uint32_t key) {
  for (int32_t i = 0; i < ring.Count(); ++i)
    if (ring.Items(i) == key) return true;
  return false;
}

void CheckIndex(const vandrel::DuplicateChecker& checker, const std::vector<uint32_t>& probes) {
  const MsgIdRing& ring = checker.ring();
  for (uint32_t k : probes) Check(checker.Contains(k) == Walk(ring, k));
  for (int32_t i = 0; i < ring.Count(); ++i) Check(checker.Contains(ring.Items(i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vandrel;
  if (size == 0) return 0;
  const int32_t capacity = data[0] + 1;  // rings of 16 .. 256 bytes
  const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);

  MemPlatform fs;
  fs.WriteFile("dup.db", file);
  DuplicateChecker checker(capacity);
  checker.LoadFromFile(fs, "dup.db");

  MsgIdRing reference(capacity);
  MemoryStream source(file.substr(0, file.size() / 4 * 4));
  reference.LoadFromStream(source);
  const MsgIdRing& ring = checker.ring();
  Check(ring.Capacity() == reference.Capacity());
  Check(ring.DataSize() == reference.DataSize());
  Check(ring.Position() == reference.Position());
  Check(std::equal(ring.Memory(), ring.Memory() + ring.Capacity(), reference.Memory()));
  Check(ring.DataSize() % 4 == 0 && ring.Position() % 4 == 0);

  std::vector<uint32_t> probes = {0, 0xFFFFFFFFu};
  for (size_t at = 0; at + 4 <= file.size(); at += 4)
    probes.push_back(GetLE32(reinterpret_cast<const uint8_t*>(file.data()) + at));
  CheckIndex(checker, probes);

  // Appends over the loaded ring: keys from the file again, newest first, and fresh ones.
  for (size_t i = 0; i < probes.size() && i < 64; ++i) {
    checker.Add(probes[probes.size() - 1 - i]);
    checker.Add(static_cast<uint32_t>(i) * 0x9E3779B9u);
  }
  CheckIndex(checker, probes);

  checker.SaveToFile(fs, "dup.db");
  const std::string saved = fs.ReadFile("dup.db");
  Check(saved.size() == static_cast<size_t>(ring.DataSize()));
  for (int32_t i = 0; i < ring.Count(); ++i)
    Check(GetLE32(reinterpret_cast<const uint8_t*>(saved.data()) + 4 * i) == ring.Items(i));
  return 0;
}
