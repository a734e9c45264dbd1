// Arbitrary bytes as a bundle: the ZIP reader raises ZipError or gives members that lie within
// the bytes and extract to exactly their size and CRC-32, never reading outside the bytes (a
// read past the end would raise StreamError); and unpacking the bytes as a bundle either places
// exactly the members' contents or leaves the inbound exactly as it was.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bundle/bundle_unpacker.h"
#include "bundle/zip_reader.h"
#include "platform/mem_platform.h"
#include "util/stream.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> contents;
  bool whole = true;  // every member extracts and is a packet of allowed size, the total too
  uint64_t total = 0;
  try {
    vandrel::MemoryStream stream(bytes);
    vandrel::ZipReader zip(stream);
    for (size_t i = 0; i < zip.members().size(); ++i) {
      const vandrel::ZipMember& m = zip.members()[i];
      Check(m.data_offset >= 0 && m.data_offset + m.compressed_size <= static_cast<int64_t>(size));
      whole = whole && vandrel::IsPacketMemberName(m.name) &&
              m.size <= vandrel::kMaxBundleMemberSize && m.size >= vandrel::kMinPacketSize;
      total += m.size;
      try {
        std::string content = zip.ExtractToString(i);
        Check(content.size() == m.size);
        Check(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                    static_cast<uInt>(content.size())) == m.crc32);
        whole = whole && vandrel::PacketStartFault(
                             std::string_view(content).substr(0, vandrel::kMinPacketSize))
                             .empty();
        contents.push_back(std::move(content));
      } catch (const vandrel::ZipError&) {
        whole = false;
      }
    }
  } catch (const vandrel::ZipError&) {
    whole = false;
  }
  whole = whole && total <= vandrel::kMaxBundleTotalSize;

  vandrel::MemPlatform fs;
  fs.WriteFile("/in/a.su0", bytes);
  fs.MakeDir("/out");
  const auto before = fs.AllFiles();
  vandrel::BundleUnpacker unpacker(fs, "/in/", "/out/");
  const vandrel::StageOutcome outcome = unpacker.Stage("a.su0");
  Check(outcome.ok == whole);
  Check(unpacker.Commit(nullptr).empty());
  if (outcome.ok) {
    Check(outcome.packets == static_cast<int>(contents.size()));
    Check(!fs.Exists("/in/a.su0"));
    Check(fs.AllFiles().size() == contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "/in/a.su0.%04zu.pkt", i + 1);
      Check(fs.ReadFile(name) == contents[i]);
    }
  } else {
    Check(fs.AllFiles() == before);
  }
  return 0;
}
