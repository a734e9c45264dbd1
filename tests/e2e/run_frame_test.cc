// The run frame of the real binary: configuration and directory errors, the log, exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace vandrel::testing {
namespace {

using RunFrameTest = E2ETest;

TEST_F(RunFrameTest, MissingConfigFile) {
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 28);
  EXPECT_EQ(r.out,
            "\nError. File: " + Sub("toss_cfg.ini") + " is not found in current directiry\n");
  // The run stops before it creates a log or anything else in its directory.
  EXPECT_EQ(Files(""), (std::vector<std::string>{"in", "out", "vandrel"}));
}

TEST_F(RunFrameTest, BareNameReadsTheCurrentDirectory) {
  WriteConfig("");
  // Started by a bare name found through PATH, the program gets no directory from its own path and
  // looks in the current one.
  RunResult r = RunProgram({"vandrel"}, dir_.path(), {{"PATH", dir_.path()}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The configuration still lies beside the program, but the current directory is now `in`, which
  // has none. The message accordingly shows the bare file name.
  RunResult missing = RunProgram({"vandrel"}, Sub("in"), {{"PATH", dir_.path()}});
  EXPECT_EQ(missing.exit_code, 28);
  EXPECT_EQ(missing.out, "\nError. File: toss_cfg.ini is not found in current directiry\n");
}

TEST_F(RunFrameTest, DirectoryErrors) {
  WriteFile(Sub("a_file"), "x");
  struct Case {
    const char* name;
    std::string directories;
    std::string want_out;
    int want_code;
  };
  const std::string cfg = Sub("toss_cfg.ini");
  // Inbound is checked first, so with both missing only it is named. An empty value counts as a
  // missing parameter, while a lone quote passes that check and fails as an absent directory. A
  // quote at just one end is dropped too: `"in` and `out"` both work. A plain file as inbound
  // passes the existence check and yields no packets.
  const Case cases[] = {
      {"both missing", "", "Error. Can`t read \"inbound\" parameter from " + cfg + ".\n", 28},
      {"inbound empty", "Inbound=\nTossed_PDB=out\n",
       "Error. Can`t read \"inbound\" parameter from " + cfg + ".\n", 28},
      {"tossed_pdb missing", "Inbound=in\n",
       "Error. Can`t read \"tossed_pdb\" parameter from " + cfg + ".\n", 28},
      {"inbound absent", "Inbound=nope\nTossed_PDB=out\n", "The \"inbound\" dir is absent.\n", 28},
      {"output absent", "Inbound=in\nTossed_PDB=nope\n", "The \"tossed_pdb\" dir is absent.\n", 28},
      {"single quote is empty", "Inbound=\"\nTossed_PDB=out\n", "The \"inbound\" dir is absent.\n",
       28},
      {"quoted values", "Inbound=\"in\"\nTossed_PDB=\"out\"\n",
       "Error. Can`t read \"log_file_name\" parameter from ini file or create the file. Loging is "
       "disabled.\nDone.\n",
       0},
      {"opening quote only", "Inbound=\"in\nTossed_PDB=out\"\n",
       "Error. Can`t read \"log_file_name\" parameter from ini file or create the file. Loging is "
       "disabled.\nDone.\n",
       0},
      {"inbound names a file", "Inbound=a_file\nTossed_PDB=out\n",
       "Error. Can`t read \"log_file_name\" parameter from ini file or create the file. Loging is "
       "disabled.\nDone.\n",
       0},
  };
  for (const auto& c : cases) {
    // The file is written directly because WriteConfig supplies working directories. With no
    // options section, the cases that succeed end with the log warning and exit code 0.
    WriteFile(Sub("toss_cfg.ini"), "[Directories]\n" + c.directories);
    RunResult r = Run();
    EXPECT_EQ(r.out, "\n" + c.want_out) << c.name;
    EXPECT_EQ(r.exit_code, c.want_code) << c.name;
  }
}

TEST_F(RunFrameTest, NoLogName) {
  WriteConfig("");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // A missing log name is only a warning: the run goes on and succeeds.
  EXPECT_EQ(r.out,
            "\nError. Can`t read \"log_file_name\" parameter from ini file or create the file. "
            "Loging is disabled.\nDone.\n");
}

TEST_F(RunFrameTest, LogKeepsItsContentAndGetsHeaderAndClosingLine) {
  WriteConfig("log_file_name=run.log");
  WriteFile(Sub("run.log"), "earlier\r\n");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\nDone.\n");
  // The run appends: its header line, then, with nothing to toss, only the closing empty line.
  EXPECT_EQ(ReadFile(Sub("run.log")), "earlier\r\n14:30:01 05 Jan 2003, \r\n\r\n");
}

TEST_F(RunFrameTest, LogNameIsCaseSensitive) {
  WriteConfig("log_file_name=run.log");
  // The two names differ only in case and must stay two files, so this needs a case-sensitive file
  // system.
  WriteFile(Sub("RUN.LOG"), "other\r\n");
  EXPECT_EQ(Run().exit_code, 0);
  EXPECT_EQ(ReadFile(Sub("RUN.LOG")), "other\r\n");
  EXPECT_EQ(ReadFile(Sub("run.log")), "14:30:01 05 Jan 2003, \r\n\r\n");
}

TEST_F(RunFrameTest, LogHeaderFromTheRealClock) {
  WriteConfig("log_file_name=run.log");
  // No fixed time is passed here, so the header comes from the system clock.
  RunResult r = RunProgram({Sub("vandrel")}, dir_.path());
  EXPECT_EQ(r.exit_code, 0);
  std::string log = ReadFile(Sub("run.log"));
  // "hh:mm:ss DD Mon YYYY, " CR LF, then the closing empty line.
  ASSERT_EQ(log.size(), 26u) << log;
  // The time itself varies, so only fixed positions are compared. The length is 8 + 1 + 11 + 2 for
  // time, space, date and comma with space, plus two CR LF pairs: 26.
  EXPECT_EQ(log.substr(2, 1), ":");
  EXPECT_EQ(log.substr(8, 1), " ");
  EXPECT_EQ(log.substr(20), ", \r\n\r\n");
}

}  // namespace
}  // namespace vandrel::testing

namespace vandrel::testing {
namespace {

TEST_F(RunFrameTest, SecondRunWaitsForTheDirectoryLock) {
  WriteConfig("log_file_name=run.log");
  // Close-on-exec matters: a flock belongs to the open file description, so a child that inherited
  // this descriptor would keep the lock held after the close below.
  int fd = ::open(Sub("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as a running vandrel holds it
  // The flag is read while the thread still runs, so it is atomic; `result` is a plain object and
  // may be read only after the join.
  std::atomic<bool> done{false};
  RunResult result;
  std::thread run([&] {
    result = Run();
    done = true;
  });
  // A slow start of the program cannot fail this check, as the run is then unfinished anyway; it
  // fails only if the run ends within 300 ms despite the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the run did not wait for the lock";
  ::close(fd);
  // The descriptor must be closed before this join, since the run waits for the lock and the join
  // waits for the run.
  run.join();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "\nDone.\n");
}

}  // namespace
}  // namespace vandrel::testing
