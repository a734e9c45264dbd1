// Test helpers over POSIX, and over Win32 where the tests run as Windows programs.
#include "tests/testing/test_util.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

namespace vandrel::testing {

#ifdef _WIN32
TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir = base / ("vandrel-test-" + std::to_string(random()));
    std::error_code ec;
    // True only when this call made the directory, so a name already taken leads to another random
    // number, up to 100 tries.
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}
#else
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vandrel-test-XXXXXX";
  // mkdtemp fills in the X's in place, so the template has to be a writable string; afterwards it
  // holds the real path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps Windows from turning LF into CR LF. A failed open leaves the stream in
  // error, so the check below reports that too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // Links are not followed: a dangling symbolic link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives no entries, hence an empty list. The iteration order
  // is unspecified, which is why the names are sorted.
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

#ifdef _WIN32
namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string QuoteArgument(const std::string& arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three backslashes and a quote. Before other
    // characters they stay as they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A trailing run is doubled so that its last backslash does not escape the closing quote.
  out.append(backslashes * 2, '\\');
  return out + '"';
}

// An inheritable scratch file for one of the child's standard handles.
HANDLE ScratchFile() {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  char dir[MAX_PATH + 1], name[MAX_PATH + 1];
  if (!::GetTempPathA(sizeof dir, dir) || !::GetTempFileNameA(dir, "vdo", 0, name))
    throw std::runtime_error("cannot name a scratch file");
  // GetTempFileNameA has already created the file, so CREATE_ALWAYS reopens it emptied. It is
  // deleted once its last handle is closed.
  HANDLE h = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                           CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a scratch file");
  return h;
}

// Reads from the start, since the child's writes moved the file pointer shared through the
// inherited handle, then closes `h`.
std::string Drain(HANDLE h) {
  std::string out;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::map<std::string, std::string>& env) {
  // The child inherits this process's environment, changed for the call and restored after.
  std::map<std::string, std::string> vars = env;
  // emplace keeps an existing key, so a TZ given by the caller wins over UTC.
  vars.emplace("TZ", "UTC");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [k, v] : vars) {
    char old[32768];
    const DWORD n = ::GetEnvironmentVariableA(k.c_str(), old, sizeof old);
    saved.emplace_back(k, n > 0 && n < sizeof old ? std::optional<std::string>(old) : std::nullopt);
    ::SetEnvironmentVariableA(k.c_str(), v.c_str());
  }
  std::string command;
  for (const auto& a : argv) {
    if (!command.empty()) command += ' ';
    command += QuoteArgument(a);
  }
  // Files rather than pipes: the output can be read after the wait below without a full pipe
  // stalling the child.
  HANDLE out = ScratchFile(), err = ScratchFile();
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE in = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  RunResult r;
  // With no application name, the program is taken from the first word of the command. Handle
  // inheritance must be on for the three standard handles to reach the child.
  if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    r.exit_code = static_cast<int>(code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  } else {
    // The same code the POSIX version's child exits with when it cannot start the program.
    r.exit_code = 127;
  }
  ::CloseHandle(in);
  // The child got its own copy of the environment at creation. A nullopt becomes a null value,
  // which removes the variable again.
  for (const auto& [k, v] : saved) ::SetEnvironmentVariableA(k.c_str(), v ? v->c_str() : nullptr);
  r.out = Drain(out);
  r.err = Drain(err);
  return r;
}
#else
namespace {
// Reads from the current offset to the end or an error; rewinding and closing are left to the
// caller.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}
}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::map<std::string, std::string>& env) {
  // Output goes to temporary files so that a large output cannot block the child.
  char out_name[] = "/tmp/vandrel-out-XXXXXX";
  char err_name[] = "/tmp/vandrel-err-XXXXXX";
  // The names are unlinked right after opening: the files live on through their descriptors and
  // vanish when the last one is closed.
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    // _exit skips the exit handlers and the flushing of stdio buffers that the child copied from
    // the test process.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("TZ", "UTC", 1);
    // Set after TZ and overwriting, so the caller's TZ wins. This changes the child only, and
    // nothing needs restoring.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r;
  // An exit with 3 gives 3; a kill by signal 9 gives 128 + 9 = 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  // The child shared these file offsets and left them at the end of its output, hence the seeks
  // before reading.
  r.out = Drain(out_fd);
  r.err = Drain(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return r;
}
#endif

void SetEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable there: Windows has no empty ones.
  ::_putenv_s(name.c_str(), value ? value : "");
#else
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

std::string ToolPath(const std::string& name) {
  return std::string(VANDREL_TOOLS_DIR) + "/" + name;
}

// "a\r\n\nb" gives "a", "" and "b". CR is dropped wherever it stands, not just before LF.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  // Keeps a last line without LF; a text ending in LF gets no extra empty line.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace vandrel::testing
