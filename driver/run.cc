// The run frame: banner, settings, directory checks, log, duplicate set-up, the pipeline under
// its catch-all handler, and clean-up.
#include "driver/run.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "driver/ini_file.h"
#include "driver/run_state.h"
#include "driver/run_transaction.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Removes a leading and then a trailing double quote.
std::string Unquote(std::string value) {
  if (!value.empty() && value.front() == '"') value.erase(0, 1);
  if (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

std::string CompleteDir(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Exclusive locks on the distinct directories a run changes, taken in a fixed order so that two
// runs never wait for each other crosswise.
std::vector<std::unique_ptr<Lock>> LockRunDirectories(Platform& platform,
                                                      const std::vector<std::string>& dirs) {
  struct Entry {
    uint64_t dev, ino;
    std::string dir;
  };
  std::vector<Entry> entries;
  for (const auto& d : dirs) {
    std::string dir = d.empty() ? "." : d;
    Entry e{0, 0, dir};
    if (!platform.FileIdOf(dir, &e.dev, &e.ino)) continue;
    bool seen = false;
    for (const auto& x : entries) seen = seen || (x.dev == e.dev && x.ino == e.ino);
    if (!seen) entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
  });
  std::vector<std::unique_ptr<Lock>> locks;
  for (const auto& e : entries) {
    try {
      locks.push_back(platform.LockDir(e.dir));
    } catch (const FileError& error) {
      // An inbound that names a file holds no packets and needs no lock.
      if (error.err() != ENOTDIR) throw;
    }
  }
  return locks;
}

std::string HeaderLine(DateTime now) {
  DateTimeParts p = DecodeDateTime(now);
  return StrPrintf("%02d %s %04d, ", p.day, kMonthNames[(p.month + 11) % 12], p.year);
}

}  // namespace

int RunVandrel(Platform& platform, const std::string& argv0, Console& console) {
  console.WriteLn("");
  int exit_code = kExitOk;
  const std::string config_path = DirectoryPart(argv0) + "toss_cfg.ini";

  RunState state(platform, console);
  std::optional<IniFile> ini = IniFile::Open(platform, config_path);
  if (!ini) {
    console.WriteLn(
        StrPrintf("Error. File: %s is not found in current directiry", config_path.c_str()));
    return kExitConfigError;
  }
  state.settings.inbound = ini->ReadString("Directories", "Inbound", "");
  state.settings.tossed_pdb = ini->ReadString("Directories", "Tossed_PDB", "");
  if (state.settings.inbound.empty()) {
    console.WriteLn(
        StrPrintf("Error. Can`t read \"inbound\" parameter from %s.", config_path.c_str()));
    return kExitConfigError;
  }
  if (state.settings.tossed_pdb.empty()) {
    console.WriteLn(
        StrPrintf("Error. Can`t read \"tossed_pdb\" parameter from %s.", config_path.c_str()));
    return kExitConfigError;
  }
  std::string inbound = Unquote(state.settings.inbound);
  if (!platform.PathExists(inbound)) {
    console.WriteLn("The \"inbound\" dir is absent.");
    return kExitConfigError;
  }
  std::string output = Unquote(state.settings.tossed_pdb);
  if (!platform.PathExists(output)) {
    console.WriteLn("The \"tossed_pdb\" dir is absent.");
    return kExitConfigError;
  }
  ReadOptions(*ini, &state.settings);
  ini.reset();
  LoadRawSections(state, config_path);

  state.inbound_dir = CompleteDir(inbound);
  state.output_dir = CompleteDir(output);
  const Settings& s = state.settings;
  const bool has_dup_db = !s.dup_file_name.empty() && s.dup_file_size > 0;

  // One run at a time on these directories; recovery below is safe only under these locks.
  std::vector<std::unique_ptr<Lock>> locks;
  bool recovered = false;
  try {
    locks = LockRunDirectories(
        platform, {inbound, output, has_dup_db ? DirectoryPart(s.dup_file_name) : output});
    recovered = RunTransaction::Recover(platform, state.inbound_dir, state.output_dir,
                                        has_dup_db ? s.dup_file_name : "");
  } catch (const std::exception&) {
    recovered = false;
  }

  try {
    if (platform.PathExists(s.log_file_name)) {
      state.log = std::make_unique<Log>(platform, s.log_file_name, OpenMode::kReadWrite);
      state.log->SetPosition(state.log->Size());
    } else {
      state.log = std::make_unique<Log>(platform, s.log_file_name, OpenMode::kCreate);
    }
  } catch (const std::exception&) {
    state.log.reset();
    console.WriteLn(
        "Error. Can`t read \"log_file_name\" parameter from ini file or create the file. "
        "Loging is disabled.");
  }
  state.LogLine(HeaderLine(platform.Now()));

  if (recovered) SetUpDuplicateChecker(state);

  RunTransaction txn(platform, state.inbound_dir, state.output_dir,
                     has_dup_db ? s.dup_file_name : "");
  try {
    if (!recovered) throw Error("an unfinished commit journal is in the way");
    RunPipeline(state, txn);
  } catch (...) {
    txn.Rollback();
    state.SayAndLog("Run-time error.");
    exit_code = kExitRunTimeError;
  }

  if (state.log) state.log->WriteLn("");
  state.log.reset();
  return exit_code;
}

}  // namespace vandrel
