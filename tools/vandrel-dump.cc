// vandrel-dump: prints the messages of .pdb files written by vandrel, in UTF-8.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "tools/lib/pdb_dump.h"

namespace {

constexpr char kUsage[] =
    "Usage: vandrel-dump FILE.pdb...\n"
    "       vandrel-dump --help | --version\n"
    "\n"
    "Prints every message of the given Palm databases of Fido messages (type \"fido\",\n"
    "creator \"DeVe\", as vandrel writes them): for each file a line with its record count,\n"
    "database name, type and creator, then one block per record with the area, date, sender,\n"
    "origin address, addressee, subject, MsgId, ReplyId and attribute, an empty line and the\n"
    "message text. Texts are converted from code page 1251 to UTF-8; control bytes other than\n"
    "tab and line feed are shown as \\xNN.\n"
    "\n"
    "Exit status: 0 when every file was read, 1 when a file could not be read (the others are\n"
    "still printed), 2 for a usage error.\n";

#ifdef _WIN32
// The console's output code page before this program set UTF-8's; 0: none was changed.
UINT console_code_page = 0;

// The console outlives the program, and the programs after it expect their own code page.
void RestoreConsoleCodePage() { ::SetConsoleOutputCP(console_code_page); }
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes as on other hosts: text mode would end the lines in CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The console shows the UTF-8 text as letters only in code page 65001 (with no console, as
  // under a pipe from a service, there is nothing to set).
  const UINT code_page = ::GetConsoleOutputCP();
  if (code_page != 0 && code_page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    console_code_page = code_page;
    std::atexit(RestoreConsoleCodePage);
  }
#endif
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("vandrel-dump " VANDREL_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) files.emplace_back(argv[i]);
      break;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "vandrel-dump: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
    files.emplace_back(argv[i]);
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  int status = 0;
  vandrel::Platform& platform = vandrel::HostPlatform();
  for (const std::string& file : files) {
    vandrel::MessageStore db(platform);
    try {
      db.LoadFromFile(file);
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "vandrel-dump: %s: %s\n", file.c_str(), e.what());
      status = 1;
      continue;
    }
    std::string text = vandrel::DumpFidoDb(db, file);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return status;
}
