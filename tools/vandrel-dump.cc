// vandrel-dump: prints the messages of .pdb files written by vandrel, in UTF-8.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "tools/lib/pdb_dump.h"

namespace {

// Turns each database named on the command line into readable text on standard output. The
// arguments are all examined before a file is opened, so a usage error prints no messages. Each
// file is then loaded into a MessageStore, rendered by DumpFidoDb as one string and written out. A
// file that fails to load is reported on standard error and skipped, and the exit status remembers
// it.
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

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes as on other hosts: text mode would end the lines in CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    // Options act as soon as they are met, so a help request after file names still prints only
    // the help.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("vandrel-dump " VANDREL_VERSION);
      return 0;
    }
    // Everything after a double dash is a file name, which lets a name begin with a dash.
    if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) files.emplace_back(argv[i]);
      break;
    }
    // A lone dash is not taken for an option and goes on as a file name.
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
    // A new store for each file, so nothing carries over from the one before.
    vandrel::MessageStore db(platform);
    try {
      db.LoadFromFile(file);
    } catch (const std::exception& e) {
      // Standard output is buffered; flushing first keeps the error after the text of the files
      // before it when both streams go to one place.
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
