// What every host layer answers alike: listings, look-ups, opens and their locks, streams,
// renames, deletes, directory syncs and locks (waiting or not), file identities and kinds, mode
// copies, the steady clock's pause, and that only "does not exist" ever reads as absent.
#include "platform/testing/platform_contract.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/whole_file.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"
#include "util/parallel.h"

namespace vandrel {

// The test framework appends this name to each test's name, so every parameter's name must be
// unique and hold only ASCII letters, digits and underscores.
std::string PlatformParamName(const ::testing::TestParamInfo<PlatformParam>& info) {
  return info.param.name;
}

// The reason comes from strerror, not from a literal, so the expected message follows the wording
// of the C library the test runs on.
std::string FileErrorText(const std::string& what, const std::string& path, int err) {
  return what + " \"" + path + "\". " + std::strerror(err);
}

namespace {

using Files = std::map<std::string, std::string>;
using testing::ExpectThrowMsg;

// Reads the whole stream from its start, whatever the position was. The position is left at the
// end, and callers build on that: a Put after Text appends.
std::string Text(Stream& s) {
  std::string out(static_cast<size_t>(s.Size()), '\0');
  s.SetPosition(0);
  s.ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

// Writes at the current position. WriteBuffer raises on a short write, so a caller needs no check
// of its own.
void Put(Stream& s, const std::string& bytes) {
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

const char* Name(OpenMode m) {
  return m == OpenMode::kCreate ? "kCreate" : m == OpenMode::kRead ? "kRead" : "kReadWrite";
}

// The opening words of the error that OpenFile raises for a mode: creating has its own wording,
// the two modes for existing files share one.
const char* WhatOf(OpenMode m) {
  return m == OpenMode::kCreate ? "Cannot create file" : "Cannot open file";
}

// Marks directories with a trailing slash, so one comparison with a list checks the names, their
// order and is_dir together.
std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST_P(PlatformContractTest, FindFiles) {
  host().WriteFile("in/b.pkt", "bb");
  // Tells matching from sorting: "*.pkt" finds it because letter case is ignored, yet it sorts
  // before "b.pkt" because 'F' (0x46) is a smaller byte than 'b' (0x62).
  host().WriteFile("in/FILE.PKT", "F");
  host().WriteFile("in/.hidden.pkt", "");
  // A single byte above 0x7F, which is not valid UTF-8 alone. It must sort after all the ASCII
  // names, so bytes compare as unsigned, and '?' must match it as one character.
  host().WriteFile("in/\xE0.pkt", "");
  host().WriteFile("in/a.txt", "");
  // The pattern has to match the whole name: "*.pkt" must not find this one, while "*" does.
  host().WriteFile("in/a.pkt.bak", "");
  // A directory whose name fits the pattern, so only include_dirs decides whether it is listed.
  host().MakeDir("in/sub.pkt");
  host().WriteFile("top.pkt", "");
  host().SetMtime("in/b.pkt", 1041777001);

  struct Case {
    std::string pattern;
    bool include_dirs;
    std::vector<std::string> want;
  };
  // The pattern's directory part may be relative, absolute, absent or written with a doubled
  // slash. The names that come back never carry it.
  const Case cases[] = {
      {"in/*.pkt", false, {".hidden.pkt", "FILE.PKT", "b.pkt", "\xE0.pkt"}},
      {"in/*.pkt", true, {".hidden.pkt", "FILE.PKT", "b.pkt", "sub.pkt/", "\xE0.pkt"}},
      {host().AbsolutePath("in") + "/*.PKT",
       false,
       {".hidden.pkt", "FILE.PKT", "b.pkt", "\xE0.pkt"}},
      {"in//?.pkt", false, {"b.pkt", "\xE0.pkt"}},
      {"in/*", false, {".hidden.pkt", "FILE.PKT", "a.pkt.bak", "a.txt", "b.pkt", "\xE0.pkt"}},
      {"*", true, {"in/", "top.pkt"}},
      {"*.pkt", false, {"top.pkt"}},
      // A directory that does not exist, or a parent that is not one: no entries, no error.
      {"missing/*", true, {}},
      {"top.pkt/*", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<DirEntry> entries = platform().FindFiles(c.pattern, c.include_dirs);
    EXPECT_EQ(Names(entries), c.want) << c.pattern;
    for (const auto& e : entries) EXPECT_EQ(e.err, 0) << c.pattern << " " << e.name;
  }

  // A pattern without wildcards names one entry. The size is that of "bb", and the time is the one
  // set above, in whole seconds.
  auto entries = platform().FindFiles("in/b.pkt", false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 2);
  EXPECT_EQ(entries[0].mtime, 1041777001);
}

TEST_P(PlatformContractTest, LookUpIsExactAndAbsentOnlyWhenNothingIsThere) {
  host().WriteFile("d/run.log", "");
  struct Case {
    std::string path;
    Presence want;
  };
  // Spellings with a trailing slash, a doubled slash or "." name the same entry. Only the two that
  // differ in letter case depend on the host, which NamesIgnoreCase tells.
  const Case cases[] = {
      {"d/run.log", Presence::kExists},
      {host().AbsolutePath("d/run.log"), Presence::kExists},
      {"d/RUN.LOG", host().NamesIgnoreCase() ? Presence::kExists : Presence::kAbsent},
      {"D/run.log", host().NamesIgnoreCase() ? Presence::kExists : Presence::kAbsent},
      {"d", Presence::kExists},
      {"d/", Presence::kExists},
      {"d//./run.log", Presence::kExists},
      {host().AbsolutePath(""), Presence::kExists},
      {"", Presence::kAbsent},
      // A file is not a directory: nothing can be below it (ENOTDIR).
      {"d/run.log/", Presence::kAbsent},
      {"d/run.log/x", Presence::kAbsent},
      {"missing/x", Presence::kAbsent},
  };
  for (const auto& c : cases) EXPECT_EQ(platform().LookUp(c.path), c.want) << c.path;
}

// Each round holds the file in one mode and asks for it in another. Only two readers get along; a
// refused open raises EAGAIN at once.
TEST_P(PlatformContractTest, LocksConflictWithoutWaitingAndReleaseWithTheStream) {
  struct Case {
    OpenMode held, wanted;
    bool conflict;
  };
  const Case cases[] = {
      {OpenMode::kRead, OpenMode::kRead, false},
      {OpenMode::kRead, OpenMode::kReadWrite, true},
      {OpenMode::kRead, OpenMode::kCreate, true},
      {OpenMode::kReadWrite, OpenMode::kRead, true},
      {OpenMode::kReadWrite, OpenMode::kReadWrite, true},
      {OpenMode::kCreate, OpenMode::kRead, true},
      {OpenMode::kCreate, OpenMode::kCreate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.held)) + " then " + Name(c.wanted));
    // Written anew each round, because a round that ends with a kCreate open leaves the file
    // empty.
    host().WriteFile("d/f", "data");
    auto held = platform().OpenFile("d/f", c.held);
    if (c.conflict) {
      ExpectThrowMsg<FileError>([&] { platform().OpenFile("d/f", c.wanted); },
                                FileErrorText(WhatOf(c.wanted), "d/f", EAGAIN));
    } else {
      // The returned stream is a temporary that dies with this statement, so its lock is gone
      // before the next step.
      EXPECT_NO_THROW(platform().OpenFile("d/f", c.wanted));
    }
    // A create that did not get its lock empties nothing.
    if (c.held != OpenMode::kCreate) {
      // Skipped when the holder is a kCreate stream, since that one has already emptied the file
      // itself.
      EXPECT_EQ(host().AllFiles(), (Files{{"d/f", "data"}}));
    }
    // Closing the holder is the only change before the same open is tried again, so its success
    // shows that the lock was the obstacle and that it went with the stream.
    held.reset();
    EXPECT_NO_THROW(platform().OpenFile("d/f", c.wanted));
  }
}

TEST_P(PlatformContractTest, CreateEmptiesTheSameFileOnlyOnceItHasTheLock) {
  host().WriteFile("f", "old content");
  // Taken before the create, to show at the end that kCreate empties the existing file in place
  // and does not put a new one under its name.
  const std::optional<FileId> before = platform().FileIdOf("f");
  ASSERT_TRUE(before.has_value());
  {
    auto reader = platform().OpenFile("f", OpenMode::kRead);
    ExpectThrowMsg<FileError>([&] { platform().OpenFile("f", OpenMode::kCreate); },
                              FileErrorText("Cannot create file", "f", EAGAIN));
    // The order matters here: emptying before locking would wipe the content under the reader even
    // though the open fails.
    EXPECT_EQ(host().AllFiles(), (Files{{"f", "old content"}}));
  }
  {
    auto created = platform().OpenFile("f", OpenMode::kCreate);
    EXPECT_EQ(created->Size(), 0);
    // Seen from outside the stream, the file is empty as soon as the open returns, before anything
    // is written or flushed.
    EXPECT_EQ(host().AllFiles(), (Files{{"f", ""}}));
    Put(*created, "new");
    EXPECT_TRUE(created->Flush());
  }
  EXPECT_EQ(host().AllFiles(), (Files{{"f", "new"}}));
  EXPECT_EQ(platform().FileIdOf("f"), before);  // the same file, emptied
}

TEST_P(PlatformContractTest, StreamReadWriteSeekSize) {
  auto s = platform().OpenFile("f", OpenMode::kCreate);
  Put(*s, "hello");
  // Two back from the end of five bytes is position 3, so the next write replaces "lo" with "p!"
  // and the size stays 5.
  EXPECT_EQ(s->Seek(-2, kFromEnd), 3);
  Put(*s, "p!");
  EXPECT_EQ(s->Size(), 5);
  EXPECT_EQ(s->Position(), 5);
  s->SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(s->Read(buf, sizeof buf), 4);  // a short read at the end, not a failure
  EXPECT_EQ(std::string(buf, 4), "elp!");
  EXPECT_EQ(s->Seek(7, kFromBeginning), 7);  // past the end: a write fills the gap with zeros
  Put(*s, "x");
  EXPECT_EQ(s->Size(), 8);
  // The length 8 is given because the text holds zero bytes; without it the string would end at
  // "help!". The bytes are five of text, two of gap at positions 5 and 6, and the 'x' at 7.
  EXPECT_EQ(Text(*s), std::string("help!\0\0x", 8));
  // A seek before the start is the host's error, and the position stays.
  ExpectThrowMsg<FileError>([&] { s->Seek(-1, kFromBeginning); },
                            FileErrorText("Cannot seek in file", "f", EINVAL));
  // Text left the position at 8, the end, and the refused seek must not have changed it.
  EXPECT_EQ(s->Position(), 8);
  EXPECT_EQ(s->Read(buf, sizeof buf), 0);  // at the end
  EXPECT_TRUE(s->Flush());
  // Closes the stream before the file is opened again: its exclusive lock would turn the reader
  // away with EAGAIN.
  s.reset();

  auto r = platform().OpenFile("f", OpenMode::kRead);
  EXPECT_EQ(r->Write("abc", 3), 0);  // a read-only stream writes nothing
  // and keeps the host's word for it, which a short write raises with the file's name.
  const int err = r->last_error();
  EXPECT_NE(err, 0);
  // Caught by hand because more than the message is checked: what() is a fixed text, while the
  // file's name and the host's reason come from path() and Reason().
  try {
    r->WriteBuffer("abc", 3);
    ADD_FAILURE() << "nothing raised";
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
    EXPECT_EQ(e.path(), "f");
    EXPECT_EQ(e.Reason(), std::string("cannot write file: ") + std::strerror(err));
  }
  EXPECT_EQ(r->Read(buf, 3), 3);
  // last_error speaks of the latest operation, so it must be read before the next call on the
  // stream.
  EXPECT_EQ(r->last_error(), 0);  // a read that works clears it
  EXPECT_EQ(host().AllFiles(), (Files{{"f", std::string("help!\0\0x", 8)}}));
}

// A stream of no host's making whose flush fails.
class FailingFlushStream : public MemoryStream {
 public:
  // Counts the call before failing, so a test can tell a flush that failed from one that was left
  // out or repeated.
  IoStatus Flush() override {
    ++flushes;
    return IoStatus::Failure(EIO);
  }
  int flushes = 0;
};

TEST_P(PlatformContractTest, FlushFilesFlushesEachStreamOnceAndAnswersInOrder) {
  EXPECT_TRUE(platform().FlushFiles({}).empty());
  // More files than a host flushes side by side, and among them a stream the host did not open:
  // every answer must land in its own stream's place.
  constexpr int kFiles = 40;
  constexpr int kForeignAt = 17;
  host().MakeDir("d");
  std::vector<std::unique_ptr<Stream>> files;
  Files want;
  for (int i = 0; i < kFiles; ++i) {
    // Counting from 100 keeps every name at three digits, d/f100 to d/f139.
    const std::string name = "d/f" + std::to_string(100 + i);
    files.push_back(platform().OpenFile(name, OpenMode::kCreate));
    // Every file gets its own length, from 1 byte of 'a' for i = 0 to 39001 bytes of 'n' for i =
    // 39. Letters repeat after 26 files, but with the lengths no two contents are equal, so a
    // mix-up shows.
    want[name] = std::string(static_cast<size_t>(i) * 1000 + 1, static_cast<char>('a' + i % 26));
    Put(*files.back(), want[name]);
  }
  FailingFlushStream foreign;
  std::vector<Stream*> streams;
  for (const auto& file : files) streams.push_back(file.get());
  // Pushes the later files one place on: file 17 is now at index 18, and 41 streams go into the
  // call.
  streams.insert(streams.begin() + kForeignAt, &foreign);

  const std::vector<IoStatus> flushed = platform().FlushFiles(streams);
  // Must hold before the loop, which compares each answer with the place of its stream.
  ASSERT_EQ(flushed.size(), streams.size());
  for (size_t i = 0; i < flushed.size(); ++i)
    EXPECT_EQ(flushed[i].err(), i == kForeignAt ? EIO : 0) << i;
  EXPECT_EQ(foreign.flushes, 1);
  // The streams stay open and usable after the call.
  Put(*files[0], "+");
  // The stream still stands after its one byte, so the plus sign is appended and the file ends as
  // "a+".
  want["d/f100"] += "+";
  files.clear();
  EXPECT_EQ(host().AllFiles(), want);
}

// ReadAt takes an offset from the start of the file, not from the position that the first Read
// left at 2. Offset 6 of ten bytes leaves four to read, though eight are asked for.
TEST_P(PlatformContractTest, ReadAtReadsThereWithoutMovingTheStream) {
  host().WriteFile("f", "0123456789");
  auto stream = platform().OpenFile("f", OpenMode::kRead);
  char buffer[8] = {};
  ASSERT_EQ(stream->Read(buffer, 2), 2);
  // Past the end it moves what there is.
  EXPECT_EQ(stream->ReadAt(6, buffer, 8), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(stream->ReadAt(3, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "345");
  // An offset beyond the end yields 0 bytes like any read at the end, and raises nothing.
  EXPECT_EQ(stream->ReadAt(20, buffer, 3), 0);
}

// Many files through one WriteFiles (more than a host writes side by side), each read back; by
// several threads at once where the platform says it may be.
TEST_P(PlatformContractTest, WriteFilesWritesEachFileOnceAndItReadsBack) {
  EXPECT_TRUE(platform().WriteFiles({}).empty());
  constexpr int kFiles = 40;
  host().MakeDir("d");
  std::vector<FileWrite> writes;
  Files want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "d/w" + std::to_string(100 + i);
    want[name] = std::string(static_cast<size_t>(i) * 1000 + 1, static_cast<char>('a' + i % 26));
    // The callback keeps its own copy of the bytes, because a host may run it on another thread
    // and it must not depend on the map.
    writes.push_back({name, [bytes = want[name]](Stream& out) { Put(out, bytes); }});
  }
  const std::vector<FileWritten> written = platform().WriteFiles(writes);
  ASSERT_EQ(written.size(), writes.size());
  for (const FileWritten& file : written) {
    EXPECT_TRUE(file.created);
    EXPECT_FALSE(file.error);
  }
  EXPECT_EQ(host().AllFiles(), want);

  // Sized before the threads start, so each index writes only its own slot and the vector never
  // grows while they run.
  std::vector<std::string> read(kFiles);
  // Eight threads only where the platform allows reads from several at once; otherwise one, which
  // keeps the calls in a single order.
  RunOnThreads(kFiles, platform().ReadsFromThreads() ? 8 : 1, [&](size_t i) {
    // An error is kept as the text of its slot instead of leaving the worker, so the comparison
    // below fails for that file and shows the message.
    try {
      read[i] = ReadWholeFile(platform(), "d/w" + std::to_string(100 + i));
    } catch (const std::exception& error) {
      read[i] = error.what();
    }
  });
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read[i], want["d/w" + std::to_string(100 + i)]) << i;
}

// A write that raises, or a file that cannot be created, answers for that file; the files before
// it are written and flushed whatever the host does with those after it.
TEST_P(PlatformContractTest, WriteFilesAnswersEachFailureInItsPlace) {
  host().MakeDir("d");
  // One file that succeeds, one that is created but whose callback raises, and one that cannot be
  // created because its directory is missing.
  const std::vector<FileWrite> writes = {
      {"d/a", [](Stream& out) { Put(out, "a"); }},
      {"d/b", [](Stream&) { throw StreamError("Stream write error"); }},
      {"missing/c", [](Stream& out) { Put(out, "c"); }},
  };
  const std::vector<FileWritten> written = platform().WriteFiles(writes);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_TRUE(written[0].created);
  EXPECT_FALSE(written[0].error);
  // The file exists although its writing failed, and the caller needs to know that to delete it
  // again.
  EXPECT_TRUE(written[1].created);
  // Checked with ASSERT because rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(written[1].error);
  EXPECT_THROW(std::rethrow_exception(written[1].error), StreamError);
  // The default stops at the first failure; a host may have tried the file after it.
  EXPECT_FALSE(written[2].created);
  // Looks at the first file alone, leaving open what the failed write left under d/b.
  EXPECT_EQ(host().AllFiles().at("d/a"), "a");
}

TEST_P(PlatformContractTest, OpenErrors) {
  host().MakeDir("d");
  host().WriteFile("f", "x");
  struct Case {
    const char* path;
    OpenMode mode;
    int err;
  };
  // A trailing slash asks for a directory: on the file "f/" it gives ENOTDIR, while "d/" really is
  // a directory and gives EISDIR.
  const Case cases[] = {
      {"missing", OpenMode::kRead, ENOENT},   {"missing", OpenMode::kReadWrite, ENOENT},
      {"nodir/x", OpenMode::kCreate, ENOENT}, {"d", OpenMode::kRead, EISDIR},
      {"d", OpenMode::kCreate, EISDIR},       {"d/", OpenMode::kCreate, EISDIR},
      {"f/x", OpenMode::kCreate, ENOTDIR},    {"f/", OpenMode::kRead, ENOTDIR},
      {"", OpenMode::kCreate, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + Name(c.mode));
    // A look-up that found nothing just before must not colour the error of the open.
    EXPECT_EQ(platform().LookUp("nothing"), Presence::kAbsent);
    ExpectThrowMsg<FileError>([&] { platform().OpenFile(c.path, c.mode); },
                              FileErrorText(WhatOf(c.mode), c.path, c.err));
    // A failed open leaves no trace, not even in a create mode: the file keeps its byte and no new
    // name appears.
    EXPECT_EQ(host().AllFiles(), (Files{{"f", "x"}}));
    EXPECT_EQ(host().List(""), (std::vector<std::string>{"d", "f"}));
  }
}

TEST_P(PlatformContractTest, OpenStreamOutlivesItsName) {
  host().WriteFile("f", "abc");
  auto s = platform().OpenFile("f", OpenMode::kReadWrite);
  // The stream's exclusive lock does not keep the name from being deleted. The data stays
  // reachable through the stream until it is closed.
  ASSERT_TRUE(platform().DeleteFile("f"));
  EXPECT_EQ(platform().LookUp("f"), Presence::kAbsent);
  EXPECT_EQ(Text(*s), "abc");
  Put(*s, "d");
  // Succeeds while the old stream still holds its exclusive lock, because the lock belongs to the
  // deleted file and not to the name.
  EXPECT_EQ(platform().OpenFile("f", OpenMode::kCreate)->Size(), 0);  // a new file, old name
  // The "d" written above went to the nameless file, so the new one stays empty.
  EXPECT_EQ(host().AllFiles(), (Files{{"f", ""}}));
}

TEST_P(PlatformContractTest, RenameFile) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool replace;
    int err;  // 0: done
    Files after;
  };
  // Also the expected result of every failing case, since a rename that fails must change nothing.
  const Files before = {{"d/a", "A"}, {"d/b", "B"}, {"e/c", "C"}};
  // The error depends on both ends: a file over a directory is EISDIR, a directory over a file
  // ENOTDIR, one over a filled directory ENOTEMPTY. "d//a" is the same file as "d/a", yet without
  // replace it counts as an existing target.
  const Case cases[] = {
      {"no replace onto an existing file", "d/a", "d/b", false, EEXIST, before},
      {"replace", "d/a", "d/b", true, 0, {{"d/b", "A"}, {"e/c", "C"}}},
      {"no replace to a free name",
       "d/a",
       "d/n",
       false,
       0,
       {{"d/n", "A"}, {"d/b", "B"}, {"e/c", "C"}}},
      {"into another directory",
       "d/a",
       "e/a",
       false,
       0,
       {{"e/a", "A"}, {"d/b", "B"}, {"e/c", "C"}}},
      {"missing source", "d/x", "d/y", true, ENOENT, before},
      {"missing target directory", "d/a", "x/a", true, ENOENT, before},
      {"target below a file", "d/a", "d/b/x", false, ENOTDIR, before},
      {"onto itself without replace", "d/a", "d//a", false, EEXIST, before},
      {"onto itself with replace", "d/a", "d/a", true, 0, before},
      {"a file over a directory", "d/a", "e", true, EISDIR, before},
      {"a directory over a file", "e", "d/a", true, ENOTDIR, before},
      {"a directory over one that is not empty", "e", "d", true, ENOTEMPTY, before},
      {"a directory into itself", "d", "d/sub", false, EINVAL, before},
      {"a directory", "e", "f", false, 0, {{"d/a", "A"}, {"d/b", "B"}, {"f/c", "C"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroys the old host before the new one is made; a plain assignment would have both alive
    // for a moment.
    host_.reset();  // a fresh scratch directory per case
    host_ = GetParam().make();
    for (const auto& [path, bytes] : before) host().WriteFile(path, bytes);
    IoStatus status = platform().RenameFile(c.from, c.to, c.replace);
    EXPECT_EQ(status.err(), c.err) << std::strerror(status.err());
    EXPECT_EQ(static_cast<bool>(status), c.err == 0);
    EXPECT_EQ(host().AllFiles(), c.after);
  }
}

TEST_P(PlatformContractTest, DeleteFile) {
  host().WriteFile("d/a", "A");
  EXPECT_EQ(platform().DeleteFile("d").err(), EISDIR);  // directories are not files
  EXPECT_EQ(platform().DeleteFile("d/missing").err(), ENOENT);
  // The slash asks for a directory, so this fails and the file survives, as the next check shows.
  EXPECT_EQ(platform().DeleteFile("d/a/").err(), ENOTDIR);
  EXPECT_EQ(host().AllFiles(), (Files{{"d/a", "A"}}));
  EXPECT_TRUE(platform().DeleteFile("d/a"));
  EXPECT_EQ(platform().DeleteFile("d/a").err(), ENOENT);
  // Deleting the last file leaves its directory in place, empty.
  EXPECT_EQ(host().List("d"), std::vector<std::string>{});
  EXPECT_EQ(platform().LookUp("d/"), Presence::kExists);
}

TEST_P(PlatformContractTest, SyncDir) {
  host().MakeDir("d");
  host().WriteFile("f", "");
  EXPECT_TRUE(platform().SyncDir("d"));
  EXPECT_TRUE(platform().SyncDir("d/"));
  EXPECT_TRUE(platform().SyncDir(""));
  // Failures come back in the status and are not raised, and a missing name is told apart from a
  // file.
  EXPECT_EQ(platform().SyncDir("missing").err(), ENOENT);
  EXPECT_EQ(platform().SyncDir("f").err(), ENOTDIR);
}

TEST_P(PlatformContractTest, FreeSpaceOfTheFileSystemThatHoldsADirectory) {
  host().MakeDir("d");
  const uint64_t here = platform().FreeSpace("");
  EXPECT_GT(here, 0u);
  // One file system: the figures of its directories differ only by what others write meanwhile.
  const uint64_t d = platform().FreeSpace("d/");
  // The values are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge number. The allowance is 2^30 bytes, 1 GiB.
  EXPECT_LT(d > here ? d - here : here - d, uint64_t{1} << 30);
  EXPECT_GT(platform().FreeSpace(host().AbsolutePath("d")), 0u);
  ExpectThrowMsg<FileError>([&] { platform().FreeSpace("missing"); },
                            FileErrorText("Cannot examine free space", "missing", ENOENT));
}

TEST_P(PlatformContractTest, LockDirExcludesOthersUntilReleased) {
  host().MakeDir("d");
  host().WriteFile("f", "");
  {
    auto lock = platform().LockDir("d/");
    EXPECT_FALSE(host().OthersCanLockDir("d"));
    // The lock covers the named directory alone: holding "d" leaves its parent free.
    EXPECT_TRUE(host().OthersCanLockDir(""));  // another directory
  }
  // The lock object died with the block above, and that alone released the directory.
  EXPECT_TRUE(host().OthersCanLockDir("d"));
  {
    auto lock = platform().LockDir("");
    EXPECT_FALSE(host().OthersCanLockDir(""));
  }
  // A directory that cannot be locked at all raises; waiting is only for one that another holder
  // has.
  ExpectThrowMsg<FileError>([&] { platform().LockDir("x"); },
                            FileErrorText("Cannot lock directory", "x", ENOENT));
  ExpectThrowMsg<FileError>([&] { platform().LockDir("f"); },
                            FileErrorText("Cannot lock directory", "f", ENOTDIR));
}

TEST_P(PlatformContractTest, TryLockDirTakesAFreeLockAndNeverWaitsForAHeldOne) {
  host().MakeDir("d");
  host().WriteFile("f", "");
  {
    auto lock = platform().TryLockDir("d/");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(host().OthersCanLockDir("d"));
    EXPECT_EQ(platform().TryLockDir("d"), nullptr);  // a holder of its own counts as another
    // The parent can be locked while "d" is held. This lock is a temporary, released at the end of
    // the statement.
    EXPECT_NE(platform().TryLockDir(""), nullptr);
  }
  EXPECT_TRUE(host().OthersCanLockDir("d"));
  EXPECT_NE(platform().TryLockDir("d"), nullptr);
  // nullptr is kept for a lock that is held elsewhere. A missing directory or a file raises, so a
  // caller that retries on nullptr does not retry these for ever.
  ExpectThrowMsg<FileError>([&] { platform().TryLockDir("x"); },
                            FileErrorText("Cannot lock directory", "x", ENOENT));
  ExpectThrowMsg<FileError>([&] { platform().TryLockDir("f"); },
                            FileErrorText("Cannot lock directory", "f", ENOTDIR));
}

TEST_P(PlatformContractTest, KindOfTellsFilesFromDirectoriesAndAbsence) {
  host().WriteFile("d/f", "x");
  EXPECT_EQ(platform().KindOf("d/f"), FileKind::kRegular);
  EXPECT_EQ(platform().KindOf("d"), FileKind::kDirectory);
  EXPECT_EQ(platform().KindOf("d/"), FileKind::kDirectory);
  EXPECT_EQ(platform().KindOf("d/missing"), FileKind::kAbsent);
  EXPECT_EQ(platform().KindOf("d/f/x"), FileKind::kAbsent);  // below a file
  // A trailing slash on a file names nothing, so the answer is kAbsent, in step with LookUp for
  // the same spelling.
  EXPECT_EQ(platform().KindOf("d/f/"), FileKind::kAbsent);
  EXPECT_EQ(platform().KindOf(""), FileKind::kAbsent);
}

// Checks only what holds on every host. The permission bits themselves are not compared, because
// some hosts have none and leave the copy as it was.
TEST_P(PlatformContractTest, CopyModeLeavesContentAndNamesAlone) {
  host().WriteFile("a", "A");
  host().WriteFile("b", "B");
  EXPECT_TRUE(platform().CopyMode("a", "b"));
  EXPECT_EQ(host().AllFiles(), (Files{{"a", "A"}, {"b", "B"}}));
}

TEST_P(PlatformContractTest, PauseMovesTheSteadyClockOn) {
  const uint64_t before = platform().SteadyMilliseconds();
  platform().Pause(20);
  // Only a lower bound: a busy machine may sleep much longer than 20 ms.
  EXPECT_GE(platform().SteadyMilliseconds(), before + 20);
}

TEST_P(PlatformContractTest, FileIdsNameOneFileWhateverItsName) {
  host().WriteFile("d/a", "A");
  host().WriteFile("d/b", "B");
  const std::optional<FileId> a = platform().FileIdOf("d/a");
  const std::optional<FileId> b = platform().FileIdOf("d/b");
  const std::optional<FileId> d = platform().FileIdOf("d/");
  // The three are dereferenced below, so a missing identity has to end the test here.
  ASSERT_TRUE(a && b && d);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *d);
  EXPECT_EQ(platform().FileIdOf("d"), d);
  EXPECT_EQ(platform().FileIdOf("d//./a"), a);
  EXPECT_EQ(platform().FileIdOf(host().AbsolutePath("d/a")), a);
  ASSERT_TRUE(platform().RenameFile("d/a", "d/c", false));
  // The identity belongs to the file, so it moves with it to the new name, and the old name has
  // none.
  EXPECT_EQ(platform().FileIdOf("d/c"), a);
  EXPECT_EQ(platform().FileIdOf("d/a"), std::nullopt);
  EXPECT_EQ(platform().FileIdOf("d/b/x"), std::nullopt);  // below a file
  EXPECT_EQ(platform().FileIdOf(""), std::nullopt);
}

TEST_P(PlatformContractTest, ClockAndRandom) {
  // A host that cannot tell the time since boot skips this part; one that can must do so on the
  // second call too.
  if (const std::optional<uint32_t> first = platform().MillisecondsSinceBoot()) {
    const std::optional<uint32_t> second = platform().MillisecondsSinceBoot();
    ASSERT_TRUE(second.has_value());
    // Equal values are fine, as both calls may fall within one millisecond.
    EXPECT_GE(*second, *first);
  }
  // In this order: the two arguments of one call may be evaluated either way round.
  const DateTime earlier = platform().Now();
  EXPECT_LE(earlier, platform().Now());
  for (int i = 0; i < 100; ++i) EXPECT_LT(platform().Random(3), 3u);
  // A range of 1 leaves 0 as the only possible answer.
  EXPECT_EQ(platform().Random(1), 0u);
}

// The private directories of external unpackers: made once, listed with kinds and sizes,
// removed whole.
TEST_P(PlatformContractTest, PrivateDirectoriesAreMadeListedAndRemovedWhole) {
  EXPECT_TRUE(platform().CreateDir("hold").ok());
  // Refusing an existing name is what lets a caller know that a directory it made is new and its
  // own.
  EXPECT_EQ(platform().CreateDir("hold").err(), EEXIST);
  EXPECT_EQ(platform().CreateDir("missing/d").err(), ENOENT);
  host().WriteFile("hold/a.pkt", "abc");
  host().MakeDir("hold/sub/deeper");
  host().WriteFile("hold/sub/deeper/b.pkt", "b");
  std::vector<std::string> seen;
  // Turns each entry into one string: a slash for a directory, the size for a file, a question
  // mark for any other kind, which would fail the comparison.
  for (const DirItem& item : platform().ListDir("hold"))
    seen.push_back(item.name + (item.kind == EntryKind::kDir    ? "/"
                                : item.kind == EntryKind::kFile ? " " + std::to_string(item.size)
                                                                : "?"));
  // The listing goes one level deep: "sub/" appears, but neither "deeper" nor the file inside it.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.pkt 3", "sub/"}));
  EXPECT_TRUE(platform().ListDir("missing").empty());
  host().WriteFile("keep.pkt", "k");
  // RemoveTree takes directories only. The file it refuses is still there in the last check, after
  // the whole tree beside it has gone.
  EXPECT_EQ(platform().RemoveTree("keep.pkt").err(), ENOTDIR);
  EXPECT_TRUE(platform().RemoveTree("hold").ok());
  EXPECT_EQ(platform().RemoveTree("hold").err(), ENOENT);
  EXPECT_EQ(host().AllFiles(), (Files{{"keep.pkt", "k"}}));
}

}  // namespace
}  // namespace vandrel
