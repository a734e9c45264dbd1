// Helpers shared by the tests: temporary directories, whole-file I/O, running a program.
#ifndef VANDREL_TESTS_TESTING_TEST_UTIL_H_
#define VANDREL_TESTS_TESTING_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vandrel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);  // empty when missing
bool FileExists(const std::string& path);
void MakeDir(const std::string& path);
// Names in a directory, sorted; "." and ".." left out.
std::vector<std::string> ListDir(const std::string& path);
// Copies a file, keeping its mode bits.
void CopyFile(const std::string& from, const std::string& to);

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` (argv[0] is the program path) in `cwd` with TZ=UTC and the extra environment.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::map<std::string, std::string>& env = {});

// Sets an environment variable of this process and of the programs it starts; nullptr removes it.
void SetEnv(const std::string& name, const char* value);

// Path of a built tool (vandrel-pktgen, vandrel-dump, ...).
std::string ToolPath(const std::string& name);

// Expects f() to raise an exception of type E with exactly the message `text`.
template <class E, class F>
void ExpectThrowMsg(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "nothing raised, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  }
}

// Lines of a text split at LF, CR removed.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace vandrel::testing

#endif  // VANDREL_TESTS_TESTING_TEST_UTIL_H_
