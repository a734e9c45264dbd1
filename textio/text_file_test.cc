// Line reading, line writing, the log's stamps and the code-page table.
#include "textio/text_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "tests/testing/test_util.h"
#include "textio/cp866.h"
#include "textio/log.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The tests cover TextFile's line reading and writing, the time stamps Log adds, and the
// conversion from code page 866 to 1251. Input files are written byte by byte into temporary
// directories, and written files are read back whole once their stream is closed. ReadAllLines is
// the plain reading loop; it serves both the table of line-end cases and the test that counts host
// calls, where its result confirms the expected lines. Log tests run on a platform with a fixed
// clock, so their stamps are known in advance.
std::vector<std::string> ReadAllLines(const std::string& bytes) {
  TempDir dir;
  WriteFile(dir.Sub("f"), bytes);
  TextFile stream(HostPlatform(), dir.Sub("f"), OpenMode::kRead);
  std::vector<std::string> lines;
  while (!stream.Eof()) lines.push_back(stream.ReadLn());
  // This extra call puts one more "" at the end of the result, which is why the expected lists in
  // this file finish with an empty string that is not a line of the file.
  lines.push_back(stream.ReadLn());  // at Eof: always empty
  return lines;
}

TEST(TextFileTest, ReadLn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // ReadLn swallows a whole run of CR and LF after a line. In "a\n\r\n\r\rb" the first call
  // collects "a", passes five line-end bytes, meets 'b' and steps back one byte, so the next call
  // starts at 'b'. Blank lines between texts therefore vanish, but a run at the very start still
  // gives one empty line, because the first call ends before it has collected a character.
  const Case cases[] = {
      {"blank line between is not returned", "a\r\n\r\nb", {"a", "b", ""}},
      {"line ends first give one empty line", "\r\nx", {"", "x", ""}},
      {"last line without line end", "a\r\nb", {"a", "b", ""}},
      {"LF alone", "a\nb\n", {"a", "b", ""}},
      {"CR alone", "a\rb\r", {"a", "b", ""}},
      {"any mix of CR and LF", "a\n\r\n\r\rb", {"a", "b", ""}},
      {"empty file", "", {""}},
      {"bytes above 127 kept", "\xE0\xFF\r\n", {"\xE0\xFF", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAllLines(c.bytes), c.want) << c.name;
}

// Counts what the streams it opens are asked; everything else goes to the wrapped platform.
class CountingPlatform : public PlatformWrapper {
 public:
  struct Counts {
    int reads = 0, seeks = 0, sizes = 0;
  };
  using PlatformWrapper::PlatformWrapper;
  // The qualified call reaches the wrapped platform; an unqualified OpenFile here would call
  // itself without end.
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    return std::make_unique<CountingStream>(PlatformWrapper::OpenFile(path, mode), counts_);
  }
  const Counts& counts() const { return counts_; }

 private:
  // Forwards to the real stream and counts reads, seeks and size queries on the way; writes pass
  // uncounted. It holds a reference to the platform's counters, so a stream must not outlive the
  // CountingPlatform that opened it.
  class CountingStream : public Stream {
   public:
    CountingStream(std::unique_ptr<Stream> inner, Counts& counts)
        : inner_(std::move(inner)), counts_(counts) {}
    int64_t Read(void* buffer, int64_t count) override {
      ++counts_.reads;
      return inner_->Read(buffer, count);
    }
    int64_t Write(const void* buffer, int64_t count) override {
      return inner_->Write(buffer, count);
    }
    int64_t Seek(int64_t offset, int origin) override {
      ++counts_.seeks;
      return inner_->Seek(offset, origin);
    }
    int64_t Size() override {
      ++counts_.sizes;
      return inner_->Size();
    }

   private:
    std::unique_ptr<Stream> inner_;
    Counts& counts_;
  };

  // Shared by the streams this platform opens, so the numbers are totals over them and are not
  // reset between files.
  Counts counts_;
};

// A configuration's worth of lines (12,000 bytes) is read with a few host calls per 4 KiB
// buffer, and the lines are those of the plain read.
TEST(TextFileTest, ReadingLinesAsksTheHostPerBufferNotPerByte) {
  std::string bytes;
  std::vector<std::string> want;
  // The loop stops at the first size of 12,000 or more. Line lengths vary with i % 30 and line
  // ends switch between CR LF and LF, so the 4096-byte buffer edges are not tied to line starts.
  for (int i = 0; bytes.size() < 12000; ++i) {
    want.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 30), 'x'));
    bytes += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  want.push_back("");
  EXPECT_EQ(ReadAllLines(bytes), want);

  TempDir dir;
  WriteFile(dir.Sub("f"), bytes);
  // Declared before the TextFile, so it is destroyed after it and the stream's reference to the
  // counters stays valid.
  CountingPlatform counting(HostPlatform());
  TextFile file(counting, dir.Sub("f"), OpenMode::kRead);
  std::vector<std::string> got;
  while (!file.Eof()) got.push_back(file.ReadLn());
  got.push_back(file.ReadLn());
  EXPECT_EQ(got, want);
  // Slightly more than 12,000 bytes give 12000 / 4096 + 1 = 3 buffers, so the limits are 4 reads,
  // 8 size queries and 8 seeks. Eof asks for the size when the buffer is used up: twice before the
  // first read, once at each of the two inner buffer edges and three times at the end, 7 in all. A
  // query per byte would exceed the limit by thousands.
  const int buffers = static_cast<int>(bytes.size() / 4096) + 1;
  EXPECT_LE(counting.counts().reads, buffers + 1);
  EXPECT_LE(counting.counts().sizes, 2 * buffers + 2);
  EXPECT_LE(counting.counts().seeks, 2 * buffers + 2);
}

TEST(TextFileTest, WriteAndWriteLn) {
  TempDir dir;
  {
    // The inner scope destroys the stream before the file is read back. WriteLn("") adds just the
    // line end, so it closes the line that Write("ab") began.
    TextFile stream(HostPlatform(), dir.Sub("f"), OpenMode::kCreate);
    stream.Write("");
    stream.Write("ab");
    stream.WriteLn("");
    stream.WriteLn("c");
  }
  EXPECT_EQ(ReadFile(dir.Sub("f")), "ab\r\nc\r\n");
}

TEST(TextFileTest, OpenFailureRaises) {
  TempDir dir;
  // kRead does not create a missing file, so the constructor itself throws.
  EXPECT_THROW(TextFile(HostPlatform(), dir.Sub("missing"), OpenMode::kRead), FileError);
}

TEST(LogTest, StampsAndContinuedLines) {
  TempDir dir;
  DateTime at = 0;
  ASSERT_TRUE(TryEncodeDateTime({2003, 1, 5, 9, 5, 7, 0}, &at));
  // The clock stands still, so all stamps below read 09:05:07 however long the test takes.
  FixedClockPlatform platform(HostPlatform(), at);
  WriteFile(dir.Sub("log"), "old\r\n");
  {
    Log log(platform, dir.Sub("log"), OpenMode::kReadWrite);
    // Moves to the end first, so that the new lines follow "old" and do not overwrite it.
    log.SetPosition(log.Size());
    log.WriteLnStamped("Filtering...");
    log.WriteStamped("Loading Duplicates Database...");
    log.WriteLn("Ok");
    log.WriteStamped("Check for duplicates... ");
    // The stamp is added even though the previous call left its line open, so it lands in the
    // middle of that line. WriteLn and WriteLnStamped close a line; WriteStamped leaves it open.
    log.WriteLnStamped("Run-time error.");
    log.WriteLn("");
  }
  EXPECT_EQ(ReadFile(dir.Sub("log")),
            "old\r\n"
            "09:05:07 Filtering...\r\n"
            "09:05:07 Loading Duplicates Database...Ok\r\n"
            "09:05:07 Check for duplicates... 09:05:07 Run-time error.\r\n"
            "\r\n");
}

TEST(LogTest, StampRoundsToTheSecondShown) {
  DateTime t = 0;
  // A DateTime counts in days, and 02:34:56 is 9296 / 86400 of a day, which a double cannot hold
  // exactly. Cutting the fraction off carelessly could show 02:34:55.
  ASSERT_TRUE(TryEncodeTime(2, 34, 56, 0, &t));
  EXPECT_EQ(TimeStamp(t), "02:34:56 ");
  // The other side of the rule: 999 milliseconds must not carry the stamp over to midnight.
  ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, &t));
  EXPECT_EQ(TimeStamp(t), "23:59:59 ");
}

TEST(Cp866Test, Table) {
  // The Cyrillic blocks move by fixed distances: 0x80..0xAF go up by 0x40 and 0xE0..0xEF by 0x10,
  // checked here at their ends. Line-drawing characters have no place in 1251 and get look-alikes,
  // such as 0xC4 to '-' and 0xCD to '='.
  const std::pair<uint8_t, uint8_t> cases[] = {
      {0x00, 0x00}, {0x41, 0x41}, {0x7F, 0x7F}, {0x80, 0xC0}, {0xAF, 0xEF}, {0xE0, 0xF0},
      {0xEF, 0xFF}, {0xF0, 0xA8}, {0xF1, 0xB8}, {0xC4, 0x2D}, {0xC9, 0xE3}, {0xFB, 0x76},
      {0xFE, 0xA6}, {0xFF, 0xA0}, {0xCD, 0x3D}, {0xB3, 0xA6},
  };
  for (auto [from, to] : cases) {
    std::string in(1, static_cast<char>(from));
    EXPECT_EQ(static_cast<uint8_t>(Cp866ToCp1251(in)[0]), to) << int(from);
  }
  for (int b = 0; b < 128; ++b) {
    std::string in(1, static_cast<char>(b));
    EXPECT_EQ(Cp866ToCp1251(in), in);
  }
  EXPECT_EQ(Cp866ToCp1251(""), "");
}

TEST(Cp866Test, InPlace) {
  std::string text = "\x8F\xE0\xA8\xA2\xA5\xE2, world";  // "Привет" in 866
  // Source and destination are the same buffer, which works because one byte becomes one byte.
  Cp866ToCp1251Buf(text.data(), text.data(), static_cast<long long>(text.size()));
  EXPECT_EQ(text, "\xCF\xF0\xE8\xE2\xE5\xF2, world");
  std::string untouched = "\x80";
  // A count of zero or below must touch nothing; a converted 0x80 would have become 0xC0.
  Cp866ToCp1251Buf(untouched.data(), untouched.data(), 0);
  Cp866ToCp1251Buf(untouched.data(), untouched.data(), -1);
  EXPECT_EQ(untouched, "\x80");
}

}  // namespace
}  // namespace vandrel
