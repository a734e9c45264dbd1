// The ZIP reader on archives built here (stored and deflated members, each record damaged in
// turn) and on archives made by Info-ZIP's zip.
#include "bundle/zip_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "bundle/zip_format.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "tests/testing/peers.h"
#include "tests/testing/zip_test_util.h"
#include "util/bytes.h"

namespace vandrel {
namespace {

using testing::BuildZip;
using testing::ExpectThrowMsg;
using testing::ZipImage;

// Text that deflates well and spans several of the reader's 64 KiB pieces.
std::string LongText() {
  std::string text;
  // The growing number makes each line different. About 21,000 lines are needed, and the largest
  // product, near 166 million, stays well within int. The 300000 bytes make four full pieces of
  // 65536 and part of a fifth.
  for (int i = 0; text.size() < 300000; ++i) text += "Line " + std::to_string(i * 7919) + "\r";
  return text;
}

// Index 0 is deflated, 1 is empty and 2 is stored; the damage cases below pick their targets by
// these positions and rely on the lengths of the names. The content is the same at each call, so
// one call can build an archive and another give the values to compare with.
std::vector<testing::ZipEntry> ThreeMembers() {
  // The last content is given its length because it holds a NUL: 12 characters, the NUL and 0xFF
  // make 14, where a constructor without the length would stop at 12.
  return {{"0001ABCD.PKT", LongText(), kZipMethodDeflated},
          {"empty.pkt", "", kZipMethodStored},
          {"0002ABCD.PKT", std::string("stored bytes\0\xff", 14), kZipMethodStored}};
}

TEST(ZipReaderTest, ReadsStoredAndDeflatedMembers) {
  // With no comment the end record closes the file. With the 9-byte comment it starts 9 bytes
  // earlier, so the reader has to look for it instead of taking the last bytes.
  for (const std::string comment : {"", "a comment"}) {
    const ZipImage image = BuildZip(ThreeMembers(), comment);
    MemoryStream stream(image.bytes);
    ZipReader zip(stream);
    // A wrong count has to stop the test here, since the loop below indexes members() up to 2.
    ASSERT_EQ(zip.members().size(), 3u);
    const auto members = ThreeMembers();
    for (size_t i = 0; i < 3; ++i) {
      const auto& member = members[i];
      EXPECT_EQ(zip.members()[i].name, member.name);
      EXPECT_EQ(zip.members()[i].size, member.content.size());
      EXPECT_EQ(zip.members()[i].data_offset, static_cast<int64_t>(image.data_offsets[i]));
      EXPECT_EQ(zip.ExtractToString(i), member.content) << member.name;
    }
  }
}

TEST(ZipReaderTest, AnEmptyArchiveHasNoMembers) {
  MemoryStream stream(BuildZip({}).bytes);
  // An end record that counts no entries is a whole archive, unlike a file of no bytes, which the
  // damage cases expect to be refused.
  EXPECT_TRUE(ZipReader(stream).members().empty());
}

TEST(ZipReaderTest, MemberNamesAreGivenAsStored) {
  // A name with a directory part is the caller's to refuse; the reader neither resolves nor
  // cuts it.
  MemoryStream stream(BuildZip({{"../in/x.pkt", "p"}, {"C:\\x.pkt", "q"}}).bytes);
  ZipReader zip(stream);
  EXPECT_EQ(zip.members()[0].name, "../in/x.pkt");
  EXPECT_EQ(zip.members()[1].name, "C:\\x.pkt");
}

// Overwrites two bytes in place, little-endian as ZIP stores its numbers, so the file keeps its
// length and the offsets noted in the ZipImage stay right. The position is not checked: the field
// must lie inside the string.
void Put16(std::string& b, size_t at, uint16_t v) { PutLE16(b.data() + at, v); }
void Put32(std::string& b, size_t at, uint32_t v) { PutLE32(b.data() + at, v); }

struct DamageCase {
  const char* name;
  // Changes a freshly built image in place. It is a std::function because cases of the extraction
  // test capture locals.
  std::function<void(ZipImage&)> damage;
  const char* message;
};

TEST(ZipReaderTest, RefusesDamagedAndUnsupportedArchives) {
  using L = ZipLocalHeader;
  using C = ZipCentralHeader;
  using E = ZipEndRecord;
  // The constructor stops at its first fault, so a case meant for a late check has to keep the
  // records consistent for the checks before it. That is why several cases change more than one
  // field.
  const DamageCase cases[] = {
      {"empty file", [](ZipImage& z) { z.bytes.clear(); }, "not a ZIP archive"},
      {"text", [](ZipImage& z) { z.bytes = std::string(100, 'x'); }, "not a ZIP archive"},
      {"cut in the end record", [](ZipImage& z) { z.bytes.pop_back(); },
       "damaged archive: its end record is missing"},
      {"cut in the members", [](ZipImage& z) { z.bytes.resize(z.data_offsets[1]); },
       "damaged archive: its end record is missing"},
      {"comment longer than the file",
       [](ZipImage& z) { Put16(z.bytes, z.end_offset + E::kCommentLengthOffset, 1); },
       "damaged archive: its end record is missing"},
      {"directory offset off by one",
       [](ZipImage& z) {
         // The directory's size is left alone, so its computed end moves one byte into the end
         // record.
         Put32(z.bytes, z.end_offset + E::kDirectoryOffsetOffset,
               static_cast<uint32_t>(z.central_offsets[0] + 1));
       },
       "damaged archive: the central directory does not end at the end record"},
      {"one entry fewer than the directory holds",
       [](ZipImage& z) {
         // Both counts change together so that they still agree with each other. Two entries are
         // then read in full, and the bytes of the third are left over.
         Put16(z.bytes, z.end_offset + E::kDiskEntriesOffset, 2);
         Put16(z.bytes, z.end_offset + E::kTotalEntriesOffset, 2);
       },
       "damaged archive: the central directory holds more than its entries"},
      {"one entry more than the directory holds",
       [](ZipImage& z) {
         // After the three real entries a fourth is looked for where the directory has already
         // ended.
         Put16(z.bytes, z.end_offset + E::kDiskEntriesOffset, 4);
         Put16(z.bytes, z.end_offset + E::kTotalEntriesOffset, 4);
       },
       "damaged archive: a central directory entry is missing"},
      {"entry signature", [](ZipImage& z) { z.bytes[z.central_offsets[1]] = 'Q'; },
       "damaged archive: a central directory entry is missing"},
      {"entry name longer than the directory",
       [](ZipImage& z) { Put16(z.bytes, z.central_offsets[2] + C::kNameLengthOffset, 200); },
       "damaged archive: a central directory entry is cut short"},
      {"local header signature", [](ZipImage& z) { z.bytes[z.local_offsets[1]] = 'Q'; },
       "damaged archive: member \"empty.pkt\" has no local header"},
      {"local header offset into the directory",
       [](ZipImage& z) {
         // The fixed part of a local header is 30 bytes, so one that starts 10 bytes before the
         // directory would run 20 bytes into it.
         Put32(z.bytes, z.central_offsets[0] + C::kLocalHeaderOffsetOffset,
               static_cast<uint32_t>(z.central_offsets[0] - 10));
       },
       "damaged archive: member \"0001ABCD.PKT\" lies outside the members' part of the file"},
      {"compressed size into the directory",
       [](ZipImage& z) {
         // The room between the member's first data byte and the directory, plus one: if its 14
         // bytes reach right up to the directory, this gives 15, and the last byte claimed is the
         // directory's first.
         const uint32_t size = static_cast<uint32_t>(z.central_offsets[0] - z.data_offsets[2] + 1);
         // The member is stored, so its two sizes must be equal, and the local header must agree
         // with the directory. All four fields get the same value, or another check would speak
         // first.
         Put32(z.bytes, z.local_offsets[2] + L::kCompressedSizeOffset, size);
         Put32(z.bytes, z.local_offsets[2] + L::kSizeOffset, size);
         Put32(z.bytes, z.central_offsets[2] + C::kCompressedSizeOffset, size);
         Put32(z.bytes, z.central_offsets[2] + C::kSizeOffset, size);
       },
       "damaged archive: member \"0002ABCD.PKT\" lies outside the members' part of the file"},
      {"local name", [](ZipImage& z) { z.bytes[z.local_offsets[0] + L::kSize] = 'X'; },
       "damaged archive: member \"0001ABCD.PKT\" has another name in its local header"},
      {"local method",
       [](ZipImage& z) { Put16(z.bytes, z.local_offsets[0] + L::kMethodOffset, 0); },
       "damaged archive: member \"0001ABCD.PKT\" has another method in its local header"},
      {"local size", [](ZipImage& z) { Put32(z.bytes, z.local_offsets[0] + L::kSizeOffset, 5); },
       "damaged archive: member \"0001ABCD.PKT\" has other sizes or CRC-32 in its local header"},
      {"local CRC", [](ZipImage& z) { Put32(z.bytes, z.local_offsets[2] + L::kCrc32Offset, 5); },
       "damaged archive: member \"0002ABCD.PKT\" has other sizes or CRC-32 in its local header"},
      {"stored with two sizes",
       [](ZipImage& z) { Put32(z.bytes, z.central_offsets[2] + C::kSizeOffset, 1); },
       "damaged archive: member \"0002ABCD.PKT\" is stored with two sizes"},
      {"two entries for one member",
       [](ZipImage& z) {
         // The third entry is turned into a full copy of the second, with its header offset,
         // sizes, CRC-32 and name. It then matches the local header it points to, and only the
         // overlap is left to object to.
         Put32(z.bytes, z.central_offsets[2] + C::kLocalHeaderOffsetOffset,
               static_cast<uint32_t>(z.local_offsets[1]));
         Put32(z.bytes, z.central_offsets[2] + C::kSizeOffset, 0);
         Put32(z.bytes, z.central_offsets[2] + C::kCompressedSizeOffset, 0);
         // The CRC-32 of no bytes is 0, as the local header of the empty member has it.
         Put32(z.bytes, z.central_offsets[2] + C::kCrc32Offset, 0);
         // Nine of the twelve name bytes are replaced, and "PKT" remains behind them. As an extra
         // field that is too short for a block's 4-byte head, yet the expected message shows that
         // the reader does not stop at it.
         std::memcpy(z.bytes.data() + z.central_offsets[2] + C::kSize, "empty.pkt", 9);
         Put16(z.bytes, z.central_offsets[2] + C::kNameLengthOffset, 9);
         // The name is three bytes shorter now: they become the entry's extra field.
         Put16(z.bytes, z.central_offsets[2] + C::kExtraLengthOffset, 3);
       },
       "damaged archive: two members overlap"},
      {"encrypted", [](ZipImage& z) { Put16(z.bytes, z.central_offsets[1] + C::kFlagsOffset, 1); },
       "member \"empty.pkt\" is encrypted"},
      {"strongly encrypted",
       [](ZipImage& z) { Put16(z.bytes, z.central_offsets[1] + C::kFlagsOffset, 0x41); },
       "member \"empty.pkt\" is encrypted"},
      {"AES", [](ZipImage& z) { Put16(z.bytes, z.central_offsets[1] + C::kMethodOffset, 99); },
       "member \"empty.pkt\" is encrypted"},
      {"encrypted in the local header only",
       [](ZipImage& z) { Put16(z.bytes, z.local_offsets[1] + L::kFlagsOffset, 1); },
       "member \"empty.pkt\" is encrypted"},
      {"bzip2", [](ZipImage& z) { Put16(z.bytes, z.central_offsets[1] + C::kMethodOffset, 12); },
       "member \"empty.pkt\" uses compression method 12"},
      {"several disks", [](ZipImage& z) { Put16(z.bytes, z.end_offset + E::kDiskOffset, 1); },
       "archives on several disks are not supported"},
      {"member on another disk",
       [](ZipImage& z) { Put16(z.bytes, z.central_offsets[0] + C::kDiskStartOffset, 1); },
       "archives on several disks are not supported"},
      {"ZIP64 entry count",
       [](ZipImage& z) {
         // All bits set in a 16-bit field is how ZIP says that the real value stands in a ZIP64
         // record; the 32-bit fields below use 0xFFFFFFFF in the same way.
         Put16(z.bytes, z.end_offset + E::kDiskEntriesOffset, 0xFFFF);
         Put16(z.bytes, z.end_offset + E::kTotalEntriesOffset, 0xFFFF);
       },
       "ZIP64 archives are not supported"},
      {"ZIP64 directory offset",
       [](ZipImage& z) { Put32(z.bytes, z.end_offset + E::kDirectoryOffsetOffset, 0xFFFFFFFF); },
       "ZIP64 archives are not supported"},
      {"ZIP64 member size",
       [](ZipImage& z) { Put32(z.bytes, z.central_offsets[0] + C::kSizeOffset, 0xFFFFFFFF); },
       "ZIP64 archives are not supported"},
      {"ZIP64 local size",
       [](ZipImage& z) { Put32(z.bytes, z.local_offsets[0] + L::kSizeOffset, 0xFFFFFFFF); },
       "ZIP64 archives are not supported"},
      {"ZIP64 extra field",
       [](ZipImage& z) {
         // The last member's name becomes a 4-byte name and an extra field with a ZIP64 block.
         const size_t at = z.central_offsets[2];
         // The 12 name bytes are divided anew as 4 + 8, so the entry keeps its length and the
         // directory still ends at the end record.
         Put16(z.bytes, at + C::kNameLengthOffset, 4);
         Put16(z.bytes, at + C::kExtraLengthOffset, 8);
         // An extra block is a 2-byte id, a 2-byte length and its data. Id and length overwrite
         // "ABCD", and the length 4 covers the ".PKT" that is left.
         Put16(z.bytes, at + C::kSize + 4, kZip64ExtraId);
         Put16(z.bytes, at + C::kSize + 6, 4);
       },
       "ZIP64 archives are not supported"},
      {"ZIP64 locator",
       [](ZipImage& z) {
         std::string locator(kZip64LocatorSize, '\0');
         PutLE32(locator.data(), kZip64LocatorSignature);
         // The locator's place is directly before the end record. Inserting it parts the directory
         // from that record, so the reader has to notice ZIP64 before it checks that the two meet.
         z.bytes.insert(z.end_offset, locator);
       },
       "ZIP64 archives are not supported"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no damage carries over to the next.
    ZipImage image = BuildZip(ThreeMembers());
    c.damage(image);
    MemoryStream stream(image.bytes);
    // Constructing is enough, as these faults are found before any member is extracted. The reader
    // needs a name here: "ZipReader(stream);" as a statement would declare a variable called
    // stream.
    ExpectThrowMsg<ZipError>([&] { ZipReader zip(stream); }, c.message);
  }
}

TEST(ZipReaderTest, AMembersNameIsToldWholeWithItsControlBytesEscaped) {
  // A message travels as what(), which would end at the NUL, before its closing quote.
  ZipImage z = BuildZip({{std::string("a\0b\n.pkt", 8), "p"}});
  // Method 12 is only a means to get a message with the name in it. The local header keeps its own
  // method, so the directory's method is judged before the two are compared.
  Put16(z.bytes, z.central_offsets[0] + ZipCentralHeader::kMethodOffset, 12);
  MemoryStream stream(z.bytes);
  ExpectThrowMsg<ZipError>([&] { ZipReader zip(stream); },
                           "member \"a\\x00b\\x0a.pkt\" uses compression method 12");
}

TEST(ZipReaderTest, ExtractChecksDataSizeAndCrc) {
  using C = ZipCentralHeader;
  using L = ZipLocalHeader;
  // Each case changes local header and directory alike, so that only the data can tell.
  auto both32 = [](ZipImage& z, size_t local_field, size_t central_field, uint32_t v) {
    Put32(z.bytes, z.local_offsets[0] + local_field, v);
    Put32(z.bytes, z.central_offsets[0] + central_field, v);
  };
  const std::string text = LongText();
  // The compressed size cases count from this value, so RawDeflate must give the same number of
  // bytes as BuildZip stores for the same text.
  const size_t packed = testing::RawDeflate(text).size();
  const DamageCase cases[] = {
      {"CRC", [&](ZipImage& z) { both32(z, L::kCrc32Offset, C::kCrc32Offset, 12345); },
       "damaged archive: member \"a.pkt\" fails its CRC-32 check"},
      {"data", [](ZipImage& z) { z.bytes[z.data_offsets[0] + 20] ^= 0x55; },
       "damaged archive: member \"a.pkt\" does not inflate"},
      {"stated size too large",
       [&](ZipImage& z) {
         // The data still inflates to its end, but gives one byte fewer than both records now
         // promise.
         both32(z, L::kSizeOffset, C::kSizeOffset, static_cast<uint32_t>(text.size() + 1));
       },
       "damaged archive: member \"a.pkt\" is smaller than its stated size"},
      {"stated size too small",
       [&](ZipImage& z) {
         both32(z, L::kSizeOffset, C::kSizeOffset, static_cast<uint32_t>(text.size() - 1));
       },
       "damaged archive: member \"a.pkt\" is larger than its stated size"},
      {"compressed size too large",
       [&](ZipImage& z) {
         // One byte more after the data, and the rest of the file moved to make room for it.
         both32(z, L::kCompressedSizeOffset, C::kCompressedSizeOffset,
                static_cast<uint32_t>(packed + 1));
         // The fields of a.pkt are set before this insertion, while their noted offsets still
         // hold. From here on, what followed the data lies one byte later than the image says,
         // hence the + 1 in the positions and values below.
         z.bytes.insert(z.local_offsets[1], 1, '\0');
         Put32(z.bytes, z.central_offsets[1] + 1 + C::kLocalHeaderOffsetOffset,
               static_cast<uint32_t>(z.local_offsets[1] + 1));
         Put32(z.bytes, z.end_offset + 1 + ZipEndRecord::kDirectoryOffsetOffset,
               static_cast<uint32_t>(z.central_offsets[0] + 1));
       },
       "damaged archive: member \"a.pkt\" has bytes after its compressed data"},
      {"compressed size too small",
       [&](ZipImage& z) {
         // One byte is left unclaimed between this member's data and the next local header. The
         // constructor has to accept such a gap, or the case would never reach extraction.
         both32(z, L::kCompressedSizeOffset, C::kCompressedSizeOffset,
                static_cast<uint32_t>(packed - 1));
       },
       "damaged archive: member \"a.pkt\" ends before its compressed data does"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZipImage image = BuildZip({{"a.pkt", text}, {"b.pkt", "x", kZipMethodStored}});
    c.damage(image);
    MemoryStream stream(image.bytes);
    // Outside the expected throw on purpose: the damaged archive must still open, since its
    // records agree with each other.
    ZipReader zip(stream);
    // The intact neighbour is read first, to show that damage in one member does not keep another
    // from being extracted.
    EXPECT_EQ(zip.ExtractToString(1), "x");
    ExpectThrowMsg<ZipError>([&] { zip.ExtractToString(0); }, c.message);
  }
  // A stored member's content is checked as well.
  ZipImage image = BuildZip({{"a.pkt", "abc", kZipMethodStored}});
  // The length stays 3, so no size check can notice the change and only the CRC-32 is left to find
  // it.
  image.bytes[image.data_offsets[0]] = 'X';
  MemoryStream stream(image.bytes);
  ZipReader zip(stream);
  ExpectThrowMsg<ZipError>([&] { zip.ExtractToString(0); },
                           "damaged archive: member \"a.pkt\" fails its CRC-32 check");
}

TEST(ZipReaderTest, AFailingReadIsAHostErrorNotDamage) {
  // Every operation of the reader on its stream, failing in turn, is reported as the host's
  // failure: a read as the stream's error, a size or a seek as a FileError of its own.
  const std::string bytes = BuildZip(ThreeMembers()).bytes;
  // There is no upper bound: each round lets a later operation fail, until one round gets through
  // without a failure and breaks out. A ZipError is not caught below, so a host failure reported
  // as damage fails the test.
  for (int n = 2;; ++n) {
    SCOPED_TRACE(n);
    MemPlatform mem;
    mem.WriteFile("b.su0", bytes);
    FaultPlatform fault(mem);
    auto stream = fault.OpenFile("b.su0", OpenMode::kRead);
    // Set after the file is opened, so the failure falls on the reader's use of the stream and not
    // on the open.
    fault.FailAt(n);
    try {
      ZipReader zip(*stream);
      for (size_t i = 0; i < zip.members().size(); ++i) zip.ExtractToString(i);
      // Tells a round that ran out of operations to fail from one where the reader swallowed a
      // failure and went on.
      EXPECT_EQ(fault.failures(), 0);
      break;
    } catch (const StreamError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
      EXPECT_EQ(fault.failures(), 1);
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), "b.su0");
      EXPECT_EQ(fault.failures(), 1);
    }
  }
}

// Archives written by Info-ZIP's zip from files of a temporary directory.
class ZipCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A skip in SetUp also keeps the test's body from running, so the tests need no platform check
    // of their own.
    GTEST_SKIP() << "zip is run as the Linux program";
#endif
    zip_ = testing::FindZipCommand();
    VANDREL_NEED_PEER(!zip_.empty(), "zip is not installed (Debian package zip)");
    testing::WriteFile(dir_.Sub("0001ABCD.PKT"), LongText());
    testing::WriteFile(dir_.Sub("empty.pkt"), "");
    // A single byte does not shrink when deflated, so zip stores it and one archive can hold both
    // methods.
    testing::WriteFile(dir_.Sub("short.pkt"), "x");
  }

  // Runs a shell command line in the directory; the archive must come out as out.zip.
  ZipReader& Make(const std::string& command) {
    // A shell is needed because some of the commands use pipes and a redirection.
    testing::RunResult r = testing::RunProgram({"/bin/sh", "-c", command}, dir_.path());
    // An ASSERT would not compile here, as it returns without a value from a function that must
    // give a reference.
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    stream_ = platform_.OpenFile(dir_.Sub("out.zip"), OpenMode::kRead);
    // An error from the constructor passes out of Make, which the refusal test relies on. On
    // success the earlier stream and reader are gone, so a reference from a previous call must not
    // be used any more.
    reader_ = std::make_unique<ZipReader>(*stream_);
    return *reader_;
  }

  std::string zip_;
  testing::TempDir dir_;
  Platform& platform_ = HostPlatform();
  std::unique_ptr<Stream> stream_;
  // Declared after stream_, and so destroyed before it: the reader only borrows the stream.
  std::unique_ptr<ZipReader> reader_;
};

TEST_F(ZipCommandTest, ReadsWhatZipWrites) {
  const std::string files = " out.zip 0001ABCD.PKT empty.pkt short.pkt";
  struct Case {
    std::string command;
    uint16_t method;  // of 0001ABCD.PKT
  };
  // With -X zip leaves out its extra fields, and the cases without it make the reader step over
  // them. -0 stores everything, and -z takes an archive comment from standard input, which puts
  // bytes behind the end record.
  const Case cases[] = {
      {zip_ + " -q -X" + files, kZipMethodDeflated},
      {zip_ + " -q -X -0" + files, kZipMethodStored},
      {zip_ + " -q -9" + files, kZipMethodDeflated},
      {"echo 'Bundle of the week' | " + zip_ + " -q -z" + files, kZipMethodDeflated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // zip updates an archive that already exists, so without this a case would work on the output
    // of the one before.
    testing::RunProgram({"/bin/rm", "-f", dir_.Sub("out.zip")}, "");
    ZipReader& zip = Make(c.command);
    ASSERT_EQ(zip.members().size(), 3u);
    EXPECT_EQ(zip.members()[0].method, c.method);
    EXPECT_EQ(zip.ExtractToString(0), LongText());
    EXPECT_EQ(zip.ExtractToString(1), "");
    EXPECT_EQ(zip.ExtractToString(2), "x");
  }
}

TEST_F(ZipCommandTest, ReadsMembersWithDataDescriptors) {
  // Written to a pipe, zip cannot seek back and puts sizes and CRC after the data.
  ZipReader& zip = Make(zip_ + " -q - 0001ABCD.PKT short.pkt | cat > out.zip");
  // The local headers of such an archive do not carry the sizes and CRC-32, so the reader has to
  // go by the directory's. In an ordinary archive the same difference is refused, as the "local
  // size" case shows.
  ASSERT_EQ(zip.members().size(), 2u);
  EXPECT_EQ(zip.ExtractToString(0), LongText());
  EXPECT_EQ(zip.ExtractToString(1), "x");
}

TEST_F(ZipCommandTest, RefusesEncryptionAndZip64) {
  ExpectThrowMsg<ZipError>([&] { Make(zip_ + " -q -P secret out.zip short.pkt"); },
                           "member \"short.pkt\" is encrypted");
  // Otherwise zip would update the encrypted archive instead of writing a new one.
  testing::RunProgram({"/bin/rm", "-f", dir_.Sub("out.zip")}, "");
  // -fz forces ZIP64 records, which a one-byte file would never need.
  ExpectThrowMsg<ZipError>([&] { Make(zip_ + " -q -fz out.zip short.pkt"); },
                           "ZIP64 archives are not supported");
}

}  // namespace
}  // namespace vandrel
