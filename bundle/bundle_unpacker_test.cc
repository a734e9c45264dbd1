// The unpacker on an in-memory inbound: good bundles become packets under fresh names, bad ones
// stay untouched, and a failure or a kill at any file operation, followed by the next run's
// recovery, leaves each packet exactly once or its bundle untouched.
#include "bundle/bundle_unpacker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "bundle/zip_format.h"
#include "platform/fault_platform.h"
#include "platform/host_paths.h"
#include "platform/mem_platform.h"
#include "tests/testing/zip_test_util.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/strutil.h"
#include "util/wildcard.h"

namespace vandrel {
namespace {

using testing::BuildZip;
using testing::ZipEntry;
using Files = std::map<std::string, std::string>;

// Both directories end in '/', as the constructor requires, and tests build paths as kInbound +
// name.
constexpr const char* kInbound = "/in/";
constexpr const char* kOutput = "/out/";  // where the journal and the intent lie

// The accepted names cover each day prefix in mixed case, and ".su0" shows that nothing need stand
// before the extension. Among the refused ones, "a.su\xe0" ends in a byte that is no ASCII letter,
// and "a.pkt.su" lacks the last digit or letter.
TEST(BundleNameTest, DayExtensionsWithOneDigitOrLetter) {
  for (const char* name :
       {"0000FFFE.SU0", "00000411.th1", "a.MoZ", "a.tu9", "a.We0", "a.fr1", "a.sa2", ".su0"})
    EXPECT_TRUE(IsBundleName(name)) << name;
  for (const char* name :
       {"0000FFFE.PKT", "a.su", "a.su00", "a.su_", "a.xx0", "su0", "a.s0", "a.su\xe0", "a.pkt.su"})
    EXPECT_FALSE(IsBundleName(name)) << name;
}

// A directory part is refused in either slash style and also when the name merely ends in a slash,
// since a member name must not be able to choose where a file lands.
TEST(BundleNameTest, PacketMembersArePlainPktNames) {
  for (const char* name : {"0001ABCD.PKT", "a.pkt", ".pkt"})
    EXPECT_TRUE(IsPacketMemberName(name)) << name;
  for (const char* name :
       {"a.txt", "a.pkt.bak", "dir/a.pkt", "../a.pkt", "C:\\in\\a.pkt", "a.pkt/", "dir/", ""})
    EXPECT_FALSE(IsPacketMemberName(name)) << name;
  // The explicit length 6 keeps the embedded NUL in the string. Built from the bare literal, the
  // string would end at the NUL and the test would only see "x".
  EXPECT_FALSE(IsPacketMemberName(std::string("x\0.pkt", 6)));
}

// Bytes that begin as a packet does: a header of packet version 2, then `body`.
std::string PacketOf(const std::string& body) {
  // 58 zero bytes with a 2 at offset 18, the low byte of the little-endian packet version at 18
  // and 19. The smallest packet taken is 60 bytes, so a body needs at least two bytes to pass.
  std::string header(58, '\0');
  header[18] = 2;
  return header + body;
}

// The tag makes each content unique, so the tests can count packets by content whatever file name
// they end up under. With a tag of one character the size is 58 + 7 + 1 + 300 = 366 bytes.
std::string Packet(const std::string& tag) {
  return PacketOf("packet " + tag + std::string(300, '.'));
}

// Two bundles whose members share names, a bad bundle, a bare packet and a file that merely
// looks like a bundle's packet; the first fresh name of the second bundle is taken.
MemPlatform MakeInbound() {
  // One member of the first bundle is stored and the others use the builder's default, so both
  // ways of reading a member are run. Since 0000FFFE.TH0.0001.pkt exists already, the second
  // bundle's packets have to start at 0002.
  MemPlatform fs;
  fs.MakeDir("/in");
  fs.MakeDir("/out");
  fs.WriteFile("/in/0000FFFE.SU0", BuildZip({{"0001.PKT", Packet("a1")},
                                             {"0002.PKT", Packet("a2"), kZipMethodStored},
                                             {"0003.PKT", Packet("a3")}})
                                       .bytes);
  fs.WriteFile("/in/0000FFFE.TH0",
               BuildZip({{"0001.PKT", Packet("b1")}, {"0002.PKT", Packet("b2")}}).bytes);
  fs.WriteFile("/in/0000FFFE.TH0.0001.pkt", Packet("old"));
  fs.WriteFile("/in/00000411.MO1", "not an archive");
  fs.WriteFile("/in/bare.pkt", Packet("bare"));
  return fs;
}

// Contents in member order. The census looks them up by content, because the number in a packet's
// name depends on which names were taken.
const std::vector<std::string> kBundleA = {Packet("a1"), Packet("a2"), Packet("a3")};
const std::vector<std::string> kBundleB = {Packet("b1"), Packet("b2")};

// A bundle's outcome as a run reports it: staged and committed, or why not.
struct Outcome {
  bool ok = false;
  int packets = 0;
  std::string reason;
};

// Recover, Stage every bundle, Commit, as a run does.
std::vector<std::pair<std::string, Outcome>> UnpackAll(Platform& p, std::string* reason) {
  BundleUnpacker unpacker(p, kInbound, kOutput);
  std::vector<std::pair<std::string, Outcome>> outcomes;
  std::vector<std::string> bundles;
  try {
    unpacker.Recover(nullptr);
    bundles = unpacker.FindBundles();
  } catch (const FileError& e) {
    *reason = e.what();  // as the run does: no bundle is touched
    return outcomes;
  }
  for (const std::string& name : bundles) {
    StageOutcome s = unpacker.Stage(name);
    outcomes.push_back({name, {s.ok, s.packets, s.reason}});
  }
  // Commit reports failure in two ways: a map of single bundles left out because a flush failed,
  // or an exception for everything else. When it throws, `dropped` stays empty, and each bundle
  // that was staged gets the exception's text.
  std::map<std::string, std::string> dropped;
  std::string failed;
  try {
    dropped = unpacker.Commit(nullptr);
  } catch (const Error& e) {
    failed = e.what();
  }
  // Only outcomes that were ok are rewritten, so a bundle refused by Stage keeps its own reason.
  // An outcome that is still ok afterwards promises that the bundle is gone and its packets are in
  // place.
  for (auto& [name, outcome] : outcomes) {
    if (outcome.ok && dropped.count(name))
      outcome = {false, 0, dropped[name]};
    else if (outcome.ok && !failed.empty())
      outcome = {false, 0, failed};
  }
  return outcomes;
}

// Covers a whole undisturbed run over the inbound of MakeInbound(). The bad bundle sorts first, so
// the test also shows that one refusal does not stop the bundles after it.
TEST(BundleUnpackerTest, GoodBundlesBecomePacketsUnderFreshNames) {
  MemPlatform fs = MakeInbound();
  std::string reason;
  auto outcomes = UnpackAll(fs, &reason);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].first, "00000411.MO1");
  EXPECT_FALSE(outcomes[0].second.ok);
  // 6E 6F 74 20 are the first four bytes of "not an archive", in hex.
  EXPECT_EQ(outcomes[0].second.reason,
            "not a ZIP archive, nor of a kind an unpacker is configured for (it starts with 6E 6F "
            "74 20)");
  EXPECT_EQ(outcomes[1].first, "0000FFFE.SU0");
  EXPECT_TRUE(outcomes[1].second.ok);
  EXPECT_EQ(outcomes[1].second.packets, 3);
  EXPECT_EQ(outcomes[2].first, "0000FFFE.TH0");
  EXPECT_TRUE(outcomes[2].second.ok);
  EXPECT_EQ(outcomes[2].second.packets, 2);
  // The comparison takes in every file of both directories, so a leftover temporary, journal or
  // intent would fail it as well. The packets b1 and b2 get 0002 and 0003, because 0001 was taken
  // and is never overwritten.
  EXPECT_EQ(fs.AllFiles(), (Files{{"/in/00000411.MO1", "not an archive"},
                                  {"/in/0000FFFE.SU0.0001.pkt", Packet("a1")},
                                  {"/in/0000FFFE.SU0.0002.pkt", Packet("a2")},
                                  {"/in/0000FFFE.SU0.0003.pkt", Packet("a3")},
                                  {"/in/0000FFFE.TH0.0001.pkt", Packet("old")},
                                  {"/in/0000FFFE.TH0.0002.pkt", Packet("b1")},
                                  {"/in/0000FFFE.TH0.0003.pkt", Packet("b2")},
                                  {"/in/bare.pkt", Packet("bare")}}));
  // What is on disk after a power cut is the same: every step was made durable.
  EXPECT_EQ(fs.CrashImage().AllFiles(), fs.AllFiles());
}

// A bundle without members has nothing to rename, yet Commit must still delete it. Otherwise it
// would be found and staged again by each later run.
TEST(BundleUnpackerTest, AnEmptyArchiveIsABundleWithoutPackets) {
  MemPlatform fs;
  fs.MakeDir("/out");
  fs.WriteFile("/in/a.su0", BuildZip({}).bytes);
  std::string reason;
  auto outcomes = UnpackAll(fs, &reason);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].second.ok);
  EXPECT_EQ(outcomes[0].second.packets, 0);
  EXPECT_TRUE(fs.AllFiles().empty());
}

TEST(BundleUnpackerTest, BadBundlesStayUntouchedAndNothingOfThemIsWritten) {
  // Patches the size of the second member in its local and its central header alike, so that the
  // two agree and the stated size itself is what gets judged. The data stays small, which is why
  // the largest allowed size then fails as "smaller than its stated size".
  auto with_size = [](uint32_t size) {
    testing::ZipImage z = BuildZip({{"a.pkt", Packet("x")}, {"big.pkt", Packet("y")}});
    PutLE32(z.bytes.data() + z.local_offsets[1] + ZipLocalHeader::kSizeOffset, size);
    PutLE32(z.bytes.data() + z.central_offsets[1] + ZipCentralHeader::kSizeOffset, size);
    return z.bytes;
  };
  testing::ZipImage bad_crc =
      BuildZip({{"a.pkt", Packet("x")}, {"b.pkt", Packet("y"), kZipMethodStored}});
  // The member is stored, so its bytes lie in the archive as they are. Offset 60 is the 'c' of
  // "packet y", behind the 58-byte header: the version still reads 2, and only the CRC-32 can tell
  // that the byte changed.
  bad_crc.bytes[bad_crc.data_offsets[1] + 60] = 'z';
  // 64 MiB of zeros behind a packet's header, deflated once (64 KiB) and held by many members.
  const testing::PackedContent zeros = testing::DeflatedPacketOfZeros(kMaxBundleMemberSize);
  // All forty entries point to the one packed content, so `zeros` must outlive the BuildZip call.
  // Unpacked they would take 40 x 64 = 2560 MiB, while the archive itself stays a few MiB.
  std::vector<ZipEntry> forty;
  for (int i = 1; i <= 40; ++i)
    forty.push_back({StrPrintf("%04d.pkt", i), "", kZipMethodDeflated, &zeros});
  // Offset 18 is the low byte of the version, so the packet is well formed but for a version of 3.
  std::string version3 = Packet("v3");
  version3[18] = 3;
  // At 61 bytes the text passes the size check of 60, so the version check has to refuse it.
  // Offsets 18 and 19 hold the line feed and the 'A' of the next line, 0x0A and 0x41, read as
  // 0x410A = 16650.
  const std::string text = "AREA:NOT.A.PACKET\r\nA text of a packet's size, not a packet.\r\n";
  const std::string a = Packet("a");
  // The default free space is 2^40 bytes, so the room on the disk decides only in the case that
  // sets its own.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    uint64_t free_space = uint64_t{1} << 40;
  };
  // In nearly all the cases with several members the first is good and a later one is bad, which
  // shows that a bundle is judged whole before anything is written. The disk case offers one byte
  // less than the reserve plus 2 x 366 = 732 bytes; the free space and the reserve therefore both
  // print as 64.0 MiB.
  const Case cases[] = {
      {"not an archive", "\x01\x02" + std::string(200, 'x'),
       "not a ZIP archive, nor of a kind an unpacker is configured for (it starts with 01 02 78 "
       "78)"},
      {"a ZIP's start, shorter than a ZIP", "PK\x03\x04" + std::string(10, 'x'),
       "not a ZIP archive, though it starts as one"},
      {"an ARJ archive", "\x60\xEA" + std::string(200, 'x'),
       "not a ZIP archive but an ARJ archive, and no unpacker is configured for it"},
      {"cut short", BuildZip({{"a.pkt", Packet("x")}, {"b.pkt", Packet("y")}}).bytes.substr(0, 60),
       "damaged archive: its end record is missing"},
      {"bad CRC", bad_crc.bytes, "damaged archive: member \"b.pkt\" fails its CRC-32 check"},
      {"not a packet", BuildZip({{"a.pkt", Packet("x")}, {"readme.txt", "y"}}).bytes,
       "member \"readme.txt\" is not a packet"},
      {"a path", BuildZip({{"a.pkt", Packet("x")}, {"../out/b.pkt", Packet("y")}}).bytes,
       "member \"../out/b.pkt\" is not a packet"},
      {"too large", with_size(kMaxBundleMemberSize + 1),
       "member \"big.pkt\" is larger than 64 MiB"},
      {"as large as allowed, but not really", with_size(kMaxBundleMemberSize),
       "damaged archive: member \"big.pkt\" is smaller than its stated size"},
      {"40 x 64 MiB of deflated zeros", BuildZip(forty).bytes,
       "its members take 2560.0 MiB unpacked, more than the 256.0 MiB a bundle may take"},
      {"a disk without room for both and the reserve", BuildZip({{"1.pkt", a}, {"2.pkt", a}}).bytes,
       "its members take 732 bytes unpacked, and the inbound's file system has 64.0 MiB free, "
       "of which 64.0 MiB are kept for the toss",
       kInboundSpaceReserve + 2 * a.size() - 1},
      {"shorter than a packet", BuildZip({{"1.pkt", a}, {"2.pkt", a.substr(0, 59)}}).bytes,
       "member \"2.pkt\" is not a packet: 59 bytes, fewer than a packet's 60"},
      {"another packet version", BuildZip({{"1.pkt", a}, {"2.pkt", version3}}).bytes,
       "member \"2.pkt\" is not a packet: packet version 3, not 2"},
      {"no packet at all, stored", BuildZip({{"1.pkt", text, kZipMethodStored}}).bytes,
       "member \"1.pkt\" is not a packet: packet version 16650, not 2"},
      // Too large to keep between the check and the write: inflated twice, checked both times.
      {"another packet version after a large member",
       BuildZip({{"1.pkt", "", kZipMethodDeflated, &zeros}, {"2.pkt", version3}}).bytes,
       "member \"2.pkt\" is not a packet: packet version 3, not 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemPlatform fs;
    fs.MakeDir("/out");
    fs.SetFreeSpace(c.free_space);
    fs.WriteFile("/in/a.su0", c.bytes);
    fs.WriteFile("/in/b.pkt", "bare");
    const Files before = fs.AllFiles();
    // Records each file operation, because comparing the files before and after would not notice a
    // temporary that was made and then deleted again.
    FaultPlatform recording(fs);
    recording.RecordOps(true);
    BundleUnpacker unpacker(recording, kInbound, kOutput);
    StageOutcome outcome = unpacker.Stage("a.su0");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.reason, c.reason);
    // With nothing staged, Commit has nothing to do: it reports no dropped bundle and must leave
    // the files alone.
    EXPECT_TRUE(unpacker.Commit(nullptr).empty());
    EXPECT_EQ(fs.AllFiles(), before);
    // No recorded operation may open a file for creation, not even for the intent. A bundle
    // refused for its content has to be refused before the first write.
    for (const std::string& op : recording.recorded())
      EXPECT_EQ(op.find("kCreate"), std::string::npos) << op;
  }
}

// Refuses names longer than a file system takes, as a host does.
class NameMaxPlatform : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  // LookUp and OpenFile throw while RenameFile returns a status, each in the form its callers
  // handle. A name that is merely looked up is refused too, so even the search for a free name has
  // to stay within the limit.
  Presence LookUp(const std::string& name) override {
    if (TooLong(name)) throw FileError("Cannot examine", name, ENAMETOOLONG);
    return target().LookUp(name);
  }
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    if (TooLong(path)) throw FileError("Cannot create file", path, ENAMETOOLONG);
    return target().OpenFile(path, mode);
  }
  IoStatus RenameFile(const std::string& from, const std::string& to, bool replace) override {
    if (TooLong(from) || TooLong(to)) return IoStatus::Failure(ENAMETOOLONG);
    return target().RenameFile(from, to, replace);
  }

 private:
  // The limit holds for the last part of the path alone, so the length of the directory part is
  // taken off first.
  static bool TooLong(const std::string& path) {
    return path.size() - DirectoryPart(path).size() > kLongestFileName;
  }
};

// The two long names have 251 characters; with ".1.vdunpack" they would reach 262, so both are cut
// to the same 240. A third bundle really bears that cut name. All three therefore draw from one
// series of temporary and final names, and nothing is in place before Commit, so a look at the
// disk would not show which final names are already promised.
TEST(BundleUnpackerTest, NamesTooLongForTheFileSystemAreCutShortAndStayApart) {
  const std::string cut = std::string(236, 'n') + ".su0";   // what the two long names cut to
  const std::string fits = std::string(240, 'f') + ".SU0";  // 244: room for ".1.vdunpack"
  MemPlatform fs;
  fs.MakeDir("/out");
  fs.WriteFile("/in/" + std::string(247, 'n') + ".su0", BuildZip({{"1.pkt", Packet("l1")}}).bytes);
  fs.WriteFile("/in/" + std::string(246, 'n') + "x.su0",
               BuildZip({{"1.pkt", Packet("x1")}, {"2.pkt", Packet("x2")}}).bytes);
  fs.WriteFile("/in/" + cut, BuildZip({{"1.pkt", Packet("c1")}}).bytes);
  fs.WriteFile("/in/" + fits, BuildZip({{"1.pkt", Packet("f1")}}).bytes);
  NameMaxPlatform host(fs);
  std::string reason;
  // Bundles go in name order: the 'f' name first, then the cut name, since '.' sorts before 'n',
  // then the name with 247 n's, then the one with an 'x'. That order gives c1, l1, x1 and x2 the
  // numbers 0001 to 0004.
  for (const auto& [name, outcome] : UnpackAll(host, &reason))
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.reason;
  // In name order of the bundles, each in its members' order.
  EXPECT_EQ(fs.AllFiles(), (Files{{"/in/" + fits + ".0001.pkt", Packet("f1")},
                                  {"/in/" + cut + ".0001.pkt", Packet("c1")},
                                  {"/in/" + cut + ".0002.pkt", Packet("l1")},
                                  {"/in/" + cut + ".0003.pkt", Packet("x1")},
                                  {"/in/" + cut + ".0004.pkt", Packet("x2")}}));
}

// What each bundle of MakeInbound() left after a run and the next run's recovery.
struct Census {
  // A packet doubled under another name shows as a count of 2, and a lost one as 0, since looking
  // up a missing content in the map yields 0.
  std::map<std::string, int> packets;  // content -> number of *.pkt files holding it
  std::vector<std::string> other;      // files that are neither packets nor inputs
};

Census Count(MemPlatform& fs) {
  Census c;
  // Dropping four characters turns "/in/a.su0" into "a.su0". A path in the output directory
  // becomes "/vandrel.vdbundle" or the like, which is no bundle name, so a journal or intent left
  // behind is listed in `other` along with temporaries.
  for (const auto& [path, content] : fs.AllFiles()) {
    if (WildcardMatch("*.pkt", path))
      ++c.packets[content];
    else if (!IsBundleName(path.substr(4)))
      c.other.push_back(path);
  }
  return c;
}

// Each good bundle is either there untouched with none of its packets, or gone with each of its
// packets there exactly once; the bad bundle and the packets that were there stay.
void ExpectExactlyOnceOrUntouched(MemPlatform& fs, const MemPlatform& original) {
  // front() is evaluated only when the expectation fails, and then the list is not empty.
  Census c = Count(fs);
  EXPECT_TRUE(c.other.empty()) << c.other.front();
  EXPECT_EQ(c.packets[Packet("bare")], 1);
  EXPECT_EQ(c.packets[Packet("old")], 1);
  EXPECT_EQ(fs.ReadFile("/in/00000411.MO1"), "not an archive");
  for (const auto& [bundle, packets] :
       {std::pair{"/in/0000FFFE.SU0", kBundleA}, std::pair{"/in/0000FFFE.TH0", kBundleB}}) {
    SCOPED_TRACE(bundle);
    const bool there = fs.Exists(bundle);
    // A bundle that is still there must hold the same bytes as at the start, or a later run could
    // not unpack it.
    if (there) {
      EXPECT_EQ(fs.ReadFile(bundle), original.ReadFile(bundle));
    }
    // Either the bundle or its packets may exist, never both: with the bundle still there, the
    // next run would unpack it again and double any packet already placed.
    for (const std::string& p : packets) EXPECT_EQ(c.packets[p], there ? 0 : 1);
  }
}

// Stricter than the check it calls: after a complete run, a good bundle that merely stayed
// untouched counts as a failure too.
void ExpectAllUnpacked(MemPlatform& fs, const MemPlatform& original) {
  ExpectExactlyOnceOrUntouched(fs, original);
  EXPECT_FALSE(fs.Exists("/in/0000FFFE.SU0"));
  EXPECT_FALSE(fs.Exists("/in/0000FFFE.TH0"));
}

// Recovery alone, then a whole rerun, on what a failed or killed run left.
void RecoverAndRerun(MemPlatform& fs, const MemPlatform& original) {
  {
    // Recovery is checked by itself first, before anything is staged, so that the rerun cannot
    // hide a state that recovery left half done. The scope ends this unpacker before the next one
    // starts on the same directories.
    BundleUnpacker unpacker(fs, kInbound, kOutput);
    EXPECT_NO_THROW(unpacker.Recover(nullptr));
    ExpectExactlyOnceOrUntouched(fs, original);
  }
  std::string reason;
  // Bundles that recovery finished are no longer listed; any good one still listed must now
  // unpack. Only the bad bundle may fail.
  for (const auto& [name, outcome] : UnpackAll(fs, &reason))
    EXPECT_EQ(outcome.ok, name != "00000411.MO1") << name << ": " << outcome.reason;
  ExpectAllUnpacked(fs, original);
}

// The number of file operations in an undisturbed run, which bounds the loops below. Each run
// starts from an equal in-memory inbound, so operation n is the same step in every run up to the
// fault.
int64_t CountOps() {
  MemPlatform fs = MakeInbound();
  FaultPlatform fault(fs);
  std::string reason;
  UnpackAll(fault, &reason);
  return fault.ops();
}

TEST(BundleUnpackerTest, EveryFailingOperationLosesAndDoublesNothing) {
  const MemPlatform original = MakeInbound();
  const int64_t ops = CountOps();
  // Guards against a loop that tests next to nothing because the operations were not counted.
  ASSERT_GT(ops, 20);
  for (int64_t n = 1; n <= ops; ++n) {
    SCOPED_TRACE(StrPrintf("operation %lld of %lld fails", static_cast<long long>(n),
                           static_cast<long long>(ops)));
    MemPlatform fs = MakeInbound();
    {
      FaultPlatform fault(fs);
      fault.FailAt(n);
      std::string reason;
      auto outcomes = UnpackAll(fault, &reason);
      // Shows that the fault was really hit; a run that never reached operation n would prove
      // nothing.
      EXPECT_EQ(fault.failures(), 1);
      // A bundle reported as unpacked is: gone, with all its packets in place.
      Census census = Count(fs);
      for (const auto& [name, outcome] : outcomes) {
        // A bundle reported as failed is not judged here: after a failure with the journal on disk
        // it may be half placed, and only the recovery below settles it.
        if (!outcome.ok) continue;
        EXPECT_FALSE(fs.Exists(kInbound + name)) << name;
        for (const std::string& p : name == "0000FFFE.SU0" ? kBundleA : kBundleB)
          EXPECT_EQ(census.packets[p], 1) << name;
      }
    }
    RecoverAndRerun(fs, original);
  }
}

TEST(BundleUnpackerTest, EveryKillLosesAndDoublesNothing) {
  const MemPlatform original = MakeInbound();
  const int64_t ops = CountOps();
  for (int64_t n = 1; n <= ops; ++n) {
    // Without a power cut the image holds everything written so far; with one, only what was made
    // durable. The second kind catches a missing flush or steps made durable in the wrong order.
    for (bool power_cut : {false, true}) {
      SCOPED_TRACE(StrPrintf("killed at operation %lld of %lld%s", static_cast<long long>(n),
                             static_cast<long long>(ops), power_cut ? ", power cut" : ""));
      MemPlatform fs = MakeInbound();
      std::optional<MemPlatform> image;
      {
        FaultPlatform fault(fs);
        // The state is copied at the moment of the kill. The code goes on unwinding in this
        // process and its destructors may still try to clean up, which a killed program could not
        // do, so `fs` itself is not used afterwards.
        fault.KillAt(n, [&] { image = power_cut ? fs.CrashImage() : fs.Snapshot(); });
        std::string reason;
        UnpackAll(fault, &reason);
      }
      ASSERT_TRUE(image.has_value());
      RecoverAndRerun(*image, original);
    }
  }
}

// Unlike a single fault, a lasting one also defeats the clean-up that follows it. Temporaries and
// journals can then stay behind, and the next run has to remove or finish them from the intent or
// the journal alone.
TEST(BundleUnpackerTest, EveryOperationFailingFromSomePointOnLosesAndDoublesNothing) {
  const MemPlatform original = MakeInbound();
  for (int64_t n = 1; n <= CountOps(); ++n) {
    SCOPED_TRACE(n);
    MemPlatform fs = MakeInbound();
    FaultPlatform fault(fs);
    fault.FailFrom(n);
    std::string reason;
    UnpackAll(fault, &reason);
    fault.ClearFaults();
    RecoverAndRerun(fs, original);
  }
}

// A disk of `capacity` bytes over a MemPlatform: a write that would pass it moves nothing,
// and deleting a file gives its space back.
class SmallDiskPlatform : public PlatformWrapper {
 public:
  SmallDiskPlatform(MemPlatform& fs, size_t capacity)
      : PlatformWrapper(fs), fs_(fs), capacity_(capacity) {}

  // Each stream is wrapped whatever its mode; the limit acts in Write alone. The stream keeps a
  // reference to the disk, which must outlive it.
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    return std::make_unique<DiskStream>(*this, target().OpenFile(path, mode));
  }

 private:
  class DiskStream : public Stream {
   public:
    DiskStream(SmallDiskPlatform& disk, std::unique_ptr<Stream> inner)
        : disk_(disk), inner_(std::move(inner)) {}
    int64_t Read(void* buffer, int64_t count) override { return inner_->Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override {
      // The space in use is summed anew from the files at each write, so a deletion counts at once
      // without any bookkeeping.
      size_t used = 0;
      for (const auto& [path, content] : disk_.fs_.AllFiles()) used += content.size();
      // A write that does not fit returns 0 bytes moved, not an error code, which is why the
      // message this test's user expects carries no system error text.
      if (used + count > disk_.capacity_) return 0;
      return inner_->Write(buffer, count);
    }
    int64_t Seek(int64_t offset, int origin) override { return inner_->Seek(offset, origin); }
    IoStatus Flush() override { return inner_->Flush(); }

   private:
    SmallDiskPlatform& disk_;
    std::unique_ptr<Stream> inner_;
  };

  MemPlatform& fs_;
  size_t capacity_;
};

// The room check does not see the limit, since SmallDiskPlatform leaves the free space as it was;
// the failure comes in the middle of writing. Each packet has 20058 bytes: the first temporary of
// a.su0 fits and the second does not. b.su0 can succeed only if the first temporary was deleted
// again when a.su0 was given up.
TEST(BundleUnpackerTest, ABundleTooLargeForTheDiskStaysAndGivesItsSpaceBack) {
  MemPlatform fs;
  fs.MakeDir("/out");
  const std::string big = PacketOf(std::string(20000, 'b'));
  fs.WriteFile("/in/a.su0", BuildZip({{"1.pkt", big}, {"2.pkt", big}}).bytes);
  fs.WriteFile("/in/b.su0", BuildZip({{"1.pkt", big}}).bytes);
  size_t used = 0;
  for (const auto& [path, content] : fs.AllFiles()) used += content.size();
  // Room for one packet and the journal, not for two packets.
  SmallDiskPlatform disk(fs, used + big.size() + 1000);
  const Files before = fs.AllFiles();
  std::string reason;
  auto outcomes = UnpackAll(disk, &reason);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].second.ok);
  EXPECT_EQ(outcomes[0].second.reason, "Cannot write file \"/in/a.su0.2.vdunpack\"");
  EXPECT_TRUE(outcomes[1].second.ok) << outcomes[1].second.reason;
  EXPECT_EQ(fs.AllFiles(),
            (Files{{"/in/a.su0", before.at("/in/a.su0")}, {"/in/b.su0.0001.pkt", big}}));
}

// The number of the counted operation `op` (as FaultPlatform records it) in an undisturbed run.
int64_t OperationNumber(const MemPlatform& world, const std::string& op) {
  MemPlatform fs = world.Snapshot();
  FaultPlatform fault(fs);
  fault.RecordOps(true);
  std::string reason;
  UnpackAll(fault, &reason);
  for (size_t i = 0; i < fault.recorded().size(); ++i)
    if (fault.recorded()[i] == op) return static_cast<int64_t>(i) + 1;
  ADD_FAILURE() << "no operation " << op;
  return 0;
}

// a.su0 writes 2 temporaries, so the 62nd of b.su0 is the 64th written and sets off the first
// group's flush, in the middle of staging b.su0. A failure there must be charged to the bundle
// that owns the temporary, not to the one being staged.
TEST(BundleUnpackerTest, AFailingFlushLeavesOnlyItsOwnBundleOut) {
  // Temporaries are flushed in groups of 64: the 64th written, a packet of b.su0, flushes those
  // of a.su0 too, and the rest are flushed by the commit.
  MemPlatform world;
  world.MakeDir("/out");
  world.WriteFile("/in/a.su0", BuildZip({{"1.pkt", Packet("a1")}, {"2.pkt", Packet("a2")}}).bytes);
  std::vector<ZipEntry> many;
  for (int i = 1; i <= 70; ++i)
    many.push_back({StrPrintf("%d.pkt", i), Packet(StrPrintf("b%d", i))});
  world.WriteFile("/in/b.su0", BuildZip(many).bytes);
  world.WriteFile("/in/c.su0", BuildZip({{"1.pkt", Packet("c1")}}).bytes);
  struct Case {
    const char* failing;
    const char* bad;  // the bundle that stays
    size_t packets;   // placed from the others
  };
  // The counts are what the other two bundles hold: 70 + 1 = 71 without a.su0, 2 + 1 = 3 without
  // b.su0, 2 + 70 = 72 without c.su0. Temporary 5 of b.su0 is flushed with the first group and its
  // 70th by the commit, so both paths are tested for one bundle.
  const Case cases[] = {{"Flush /in/a.su0.2.vdunpack", "a.su0", 71},
                        {"Flush /in/b.su0.5.vdunpack", "b.su0", 3},
                        {"Flush /in/b.su0.70.vdunpack", "b.su0", 3},
                        {"Flush /in/c.su0.1.vdunpack", "c.su0", 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    MemPlatform fs = world.Snapshot();
    FaultPlatform fault(fs);
    fault.FailAt(OperationNumber(world, c.failing));
    std::string reason;
    for (const auto& [name, outcome] : UnpackAll(fault, &reason)) {
      if (name == c.bad) {
        EXPECT_FALSE(outcome.ok);
        // Adding 6 skips "Flush " and leaves the path of the temporary.
        EXPECT_EQ(outcome.reason,
                  StrPrintf("Cannot write file \"%s\". Input/output error", c.failing + 6));
        EXPECT_EQ(fs.ReadFile(kInbound + name), world.ReadFile(kInbound + name));
      } else {
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.reason;
        EXPECT_FALSE(fs.Exists(kInbound + name));
      }
    }
    // Apart from the bundle left out, only packets may remain, so the temporaries of the dropped
    // bundle that were flushed without trouble must be gone too.
    for (const std::string& name : fs.List("/in"))
      EXPECT_TRUE(name == c.bad || WildcardMatch("*.pkt", name)) << name;
    EXPECT_EQ(fs.FindFiles("/in/*.pkt", false).size(), c.packets);
  }
}

// The inbound as a kill right before the first packet's rename leaves it: temporaries and the
// journal on disk, nothing in place.
MemPlatform KilledBeforeTheFirstRename() {
  // Takes two runs: the first records the operations to find the number of the rename, the second
  // is killed at that number.
  MemPlatform fs = MakeInbound();
  FaultPlatform fault(fs);
  fault.RecordOps(true);
  std::string reason;
  UnpackAll(fault, &reason);
  int64_t first_rename = 0;
  // rfind with position 0 tests for a prefix, since the recorded text goes on with the target
  // name. The loop ends at the first match, the first packet to be placed.
  for (size_t i = 0; i < fault.recorded().size() && !first_rename; ++i)
    if (fault.recorded()[i].rfind("RenameFile /in/0000FFFE.SU0.1.vdunpack", 0) == 0)
      first_rename = static_cast<int64_t>(i) + 1;
  EXPECT_GT(first_rename, 0);
  std::optional<MemPlatform> image;
  MemPlatform again = MakeInbound();
  FaultPlatform fault_again(again);
  // The image holds only durable state, so a journal found in it was on disk before the first
  // rename.
  fault_again.KillAt(first_rename, [&] { image = again.CrashImage(); });
  UnpackAll(fault_again, &reason);
  return std::move(*image);
}

// The journal promises 0001 to 0003 to the three packets. With 0001 taken in the meantime, a1 must
// not go to 0002 or 0003, though both are still free on disk, because a2 and a3 are to be placed
// there; it gets 0004.
TEST(BundleUnpackerTest, RecoveryGivesAPacketWhoseNameWasTakenAnotherName) {
  MemPlatform fs = KilledBeforeTheFirstRename();
  ASSERT_TRUE(fs.Exists("/out/vandrel.vdbundle"));
  fs.WriteFile("/in/0000FFFE.SU0.0001.pkt", "a stranger");
  BundleUnpacker unpacker(fs, kInbound, kOutput);
  EXPECT_NO_THROW(unpacker.Recover(nullptr));
  EXPECT_EQ(fs.ReadFile("/in/0000FFFE.SU0.0001.pkt"), "a stranger");
  EXPECT_EQ(fs.ReadFile("/in/0000FFFE.SU0.0004.pkt"), Packet("a1"));
  EXPECT_EQ(fs.ReadFile("/in/0000FFFE.SU0.0002.pkt"), Packet("a2"));
  EXPECT_FALSE(fs.Exists("/in/0000FFFE.SU0"));
  EXPECT_FALSE(fs.Exists("/out/vandrel.vdbundle"));
  EXPECT_TRUE(fs.List("/out").empty());
}

// Recovery too must build a fresh name from the cut name in the journal. The bundle's own name has
// 251 characters, and ".0002.pkt" would make it 260.
TEST(BundleUnpackerTest, RecoveryGivesAPacketOfALongNameAFreshNameThatFits) {
  const std::string bundle = std::string(247, 'n') + ".su0";
  const std::string cut = "/in/" + std::string(236, 'n') + ".su0";
  MemPlatform world;
  world.MakeDir("/out");
  world.WriteFile("/in/" + bundle, BuildZip({{"1.pkt", Packet("l1")}}).bytes);
  // Killed right before the packet's rename: the journal names its cut name.
  std::optional<MemPlatform> image;
  {
    MemPlatform fs = world.Snapshot();
    NameMaxPlatform host(fs);
    FaultPlatform fault(host);
    // The number comes from a run without the name limit, so it fits this run only as long as the
    // unpacker makes the same operations with and without it.
    fault.KillAt(OperationNumber(world, "RenameFile " + cut + ".1.vdunpack " + cut + ".0001.pkt"),
                 [&] { image = fs.CrashImage(); });
    std::string reason;
    UnpackAll(fault, &reason);
  }
  ASSERT_TRUE(image.has_value());
  image->WriteFile(cut + ".0001.pkt", "a stranger");
  // The limit applies during recovery as well, so a fresh name that is too long would be refused
  // here.
  NameMaxPlatform host(*image);
  BundleUnpacker unpacker(host, kInbound, kOutput);
  EXPECT_NO_THROW(unpacker.Recover(nullptr));
  EXPECT_EQ(image->AllFiles(),
            (Files{{cut + ".0001.pkt", "a stranger"}, {cut + ".0002.pkt", Packet("l1")}}));
}

// The final name 0001 exists already, but as the same file as the temporary. Recovery must take
// that as a rename nearly done and remove the temporary; treating the name as taken by another
// file would place the packet twice.
TEST(BundleUnpackerTest, RecoveryFinishesAnOlderJournalAndARenameCutBetweenLinkAndUnlink) {
  // On a real file system: the temporary and its final name are one file, as a rename done as
  // link and unlink leaves them when it is cut between the two. The journal is one an older
  // version wrote in the inbound, moved into the output directory as its warning says.
  testing::TempDir dir;
  const std::string in = dir.path() + "/in/", out = dir.path() + "/out/";
  std::filesystem::create_directory(in);
  std::filesystem::create_directory(out);
  testing::WriteFile(in + "a.su0", BuildZip({{"1.pkt", "one"}, {"2.pkt", "two"}}).bytes);
  testing::WriteFile(in + "a.su0.1.vdunpack", "one");
  testing::WriteFile(in + "a.su0.2.vdunpack", "two");
  std::filesystem::create_hard_link(in + "a.su0.1.vdunpack", in + "a.su0.0001.pkt");
  // The journal with the header "VANDREL-BUNDLE 1" holds bare names in hex, without a directory,
  // whereas "VANDREL-JOURNAL 2" in the next test holds whole paths. Its B line names the bundle to
  // delete, and each U line a temporary and its final name.
  testing::WriteFile(out + "vandrel.vdbundle", "VANDREL-BUNDLE 1\nB " + HexEncode("a.su0") +
                                                   "\nU " + HexEncode("a.su0.1.vdunpack") + " " +
                                                   HexEncode("a.su0.0001.pkt") + "\nU " +
                                                   HexEncode("a.su0.2.vdunpack") + " " +
                                                   HexEncode("a.su0.0002.pkt") + "\nEND\n");
  BundleUnpacker unpacker(HostPlatform(), in, out);
  EXPECT_NO_THROW(unpacker.Recover(nullptr));
  EXPECT_EQ(testing::ListDir(in), (std::vector<std::string>{"a.su0.0001.pkt", "a.su0.0002.pkt"}));
  EXPECT_TRUE(testing::ListDir(out).empty());
  EXPECT_EQ(testing::ReadFile(in + "a.su0.0002.pkt"), "two");
}

// A journal that cannot be carried out must stop the whole run: its temporaries may be the only
// copies of packets, and staging more bundles would end in writing a new journal under the same
// name.
TEST(BundleUnpackerTest, ARefusedJournalStaysAndBlocksUnpacking) {
  const std::string place = "U " + HexEncode("/in/a.1.vdunpack") + " ";
  struct Case {
    const char* name;
    std::string journal;
    std::string reason;
  };
  // The first journal lacks its END line, as a cut write would leave it. The second target begins
  // with "/in/" and still leaves the inbound through "..", so comparing the start of the path is
  // not enough. The third would delete a file that is neither a temporary nor a bundle.
  const Case cases[] = {
      {"no end", "VANDREL-BUNDLE 1\nB 41\n",
       "not a complete journal of this program; it stays with the files it names"},
      {"a packet placed outside the inbound",
       "VANDREL-JOURNAL 2\n" + place + HexEncode("/in/../x.pkt") + "\nEND\n",
       "its step U names \"/in/a.1.vdunpack\" and \"/in/../x.pkt\", which is not a file of the "
       "kind that step takes in the inbound; nothing of it was carried out, it stays"},
      {"a packet deleted", "VANDREL-JOURNAL 2\nX " + HexEncode("/in/bare.pkt") + " \nEND\n",
       "its step X names \"/in/bare.pkt\", which is not a file of the kind that step takes in "
       "the inbound; nothing of it was carried out, it stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemPlatform fs = MakeInbound();
    fs.WriteFile("/out/vandrel.vdbundle", c.journal);
    // Looks like a temporary of an earlier unpack; it must survive, since the refused journal may
    // be what accounts for it.
    fs.WriteFile("/in/0000FFFE.SU0.1.vdunpack", "kept");
    const Files before = fs.AllFiles();
    BundleUnpacker unpacker(fs, kInbound, kOutput);
    // A plain try block, because the path and the reason the exception carries are compared as
    // well.
    try {
      unpacker.Recover(nullptr);
      ADD_FAILURE() << "recovered";
    } catch (const JournalRefusedError& e) {
      EXPECT_EQ(e.path(), "/out/vandrel.vdbundle");
      EXPECT_EQ(e.Reason(), c.reason);
    }
    // The static check must come to the same refusal as Recover, so that a caller can ask
    // beforehand without changing anything.
    EXPECT_THROW(BundleUnpacker::CheckJournals(fs, kInbound, kOutput), JournalRefusedError);
    // The same unpacker object is used on purpose: the failed Recover has to make it refuse even a
    // good bundle.
    StageOutcome outcome = unpacker.Stage("0000FFFE.SU0");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.reason,
              "not unpacked: the unpack journal /out/vandrel.vdbundle is not finished");
    EXPECT_EQ(fs.AllFiles(), before);
  }
}

// The suffix alone does not prove that a file is ours, since anyone who writes to the inbound can
// use it. Only names listed in an intent or a journal may be deleted; the others are reported.
TEST(BundleUnpackerTest, TemporariesNoIntentNamesStayWithAWarning) {
  MemPlatform fs = MakeInbound();
  fs.WriteFile("/in/important.vdunpack", "a user's");
  // Bears the very name that TempName gives the bundle's first temporary.
  fs.WriteFile("/in/0000FFFE.SU0.1.vdunpack", "a remote system's");
  std::vector<std::string> warned;
  {
    BundleUnpacker unpacker(fs, kInbound, kOutput);
    unpacker.Recover([&](const std::string& path, const std::string&) { warned.push_back(path); });
  }
  EXPECT_EQ(warned,
            (std::vector<std::string>{"/in/0000FFFE.SU0.1.vdunpack", "/in/important.vdunpack"}));
  EXPECT_EQ(fs.ReadFile("/in/important.vdunpack"), "a user's");
  // A run's own temporaries are named by its intent: a kill leaves nothing the next run keeps.
  std::string reason;
  // The bundle must still unpack although the name of its first temporary is occupied, and the
  // other foreign file must outlast a complete run.
  UnpackAll(fs, &reason);
  EXPECT_EQ(fs.ReadFile("/in/important.vdunpack"), "a user's");
  EXPECT_FALSE(fs.Exists("/in/0000FFFE.SU0"));
}

}  // namespace
}  // namespace vandrel
