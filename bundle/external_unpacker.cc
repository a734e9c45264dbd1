// The holder exists so that an unpacker which writes "../name" writes into a directory of the
// run's own, which the run removes, and not into the inbound. Its name is fresh on every
// unpack, so that a straggler of a killed run, still writing into its old holder, never meets a
// later run's files; the later run removes that holder when it can and works beside it.
#include "bundle/external_unpacker.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "platform/host_paths.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kHolderPrefix = "vandrel.";
constexpr const char* kHolderSuffix = ".vdhold";
constexpr const char* kPrivateName = "unpack";
constexpr size_t kOutputKept = 4096;
constexpr size_t kOutputShown = 300;
constexpr size_t kReadPiece = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name or text from outside, printable in a cause: control bytes escaped, quotes closed.
std::string Shown(std::string_view text) {
  std::string out(1, '"');
  out += EscapeControlBytes(text);
  out += '"';
  return out;
}

// What a program printed, for the end of a cause line: lines joined by " / ", the rest escaped.
std::string OutputShown(std::string_view output) {
  std::string text;
  for (char c : output) {
    if (c == '\r' || c == '\n') {
      if (!text.empty() && text.substr(std::max<size_t>(text.size(), 3) - 3) != " / ")
        text += " / ";
    } else {
      text += c;
    }
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '/')) text.pop_back();
  const bool cut = text.size() > kOutputShown;
  if (cut) text.resize(kOutputShown);
  std::string shown = Shown(text);
  if (cut) shown += "...";
  return shown;
}

std::string Program(const UnpackerRule& rule) { return Shown(rule.words.front()); }

// Why a line is not one of [unpackers]; raised inside the parse, never out of it.
struct BadLine {
  std::string reason;
};

UnpackerRule RuleOf(std::string_view line) {
  UnpackerRule out;
  size_t pos = 0;
  auto next_word = [&](std::string* word, bool quotes) -> bool {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size()) return false;
    word->clear();
    if (quotes && line[pos] == '"') {
      const size_t end = line.find('"', pos + 1);
      if (end == std::string_view::npos) throw BadLine{"a quote is not closed"};
      *word = std::string(line.substr(pos + 1, end - pos - 1));
      pos = end + 1;
      if (pos < line.size() && !IsBlank(line[pos]))
        throw BadLine{"a quoted word runs on past its quote"};
      return true;
    }
    while (pos < line.size() && !IsBlank(line[pos])) {
      if (quotes && line[pos] == '"') throw BadLine{"a quote inside a word"};
      *word += line[pos++];
    }
    return true;
  };
  std::string offset, hex, word;
  if (!next_word(&offset, false) || !next_word(&hex, false))
    throw BadLine{"it needs an offset, a signature and a command"};
  uint64_t value = 0;
  for (char c : offset) {
    if (c < '0' || c > '9' || value > kMaxSignatureEnd)
      throw BadLine{"the offset is not a decimal number up to " + std::to_string(kMaxSignatureEnd)};
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (hex.size() % 2 != 0 || hex.empty())
    throw BadLine{"the signature is not an even number of hexadecimal digits"};
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0)
      throw BadLine{"the signature is not an even number of hexadecimal digits"};
    out.signature += static_cast<char>(high * 16 + low);
  }
  if (value + out.signature.size() > kMaxSignatureEnd)
    throw BadLine{"the signature ends past byte " + std::to_string(kMaxSignatureEnd)};
  out.offset = static_cast<uint32_t>(value);
  while (next_word(&word, true)) out.words.push_back(word);
  if (out.words.empty() || out.words.front().empty()) throw BadLine{"it names no program"};
  for (const std::string& w : out.words) {
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] != '%') continue;
      if (i + 1 < w.size() && (w[i + 1] == 'a' || w[i + 1] == 'd' || w[i + 1] == '%')) {
        ++i;
        continue;
      }
      throw BadLine{"a % is not followed by a, d or %"};
    }
  }
  return out;
}

}  // namespace

UnpackerLine ParseUnpackerLine(std::string_view line) {
  try {
    return {RuleOf(line), ""};
  } catch (const BadLine& bad) {
    return {std::nullopt, bad.reason};
  }
}

const UnpackerRule* MatchUnpacker(const std::vector<UnpackerRule>& rules, std::string_view head) {
  for (const UnpackerRule& rule : rules)
    if (head.size() >= rule.offset + rule.signature.size() &&
        head.substr(rule.offset, rule.signature.size()) == rule.signature)
      return &rule;
  return nullptr;
}

std::string ArchiveKindOf(std::string_view head) {
  auto at = [&](size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
  };
  if (at(0, "PK\x03\x04") || at(0, "PK\x05\x06")) return "a ZIP archive";
  if (at(0, "\x60\xEA")) return "an ARJ archive";
  if (at(0, "Rar!\x1A\x07")) return "a RAR archive";
  if (at(0, "7z\xBC\xAF\x27\x1C")) return "a 7z archive";
  if (at(2, "-lh") || at(2, "-lz")) return "an LHA archive";
  if (head.size() >= 2 && head[0] == '\x1A' && head[1] >= 1 && head[1] <= 0x14)
    return "an ARC archive";
  return "";
}

std::string NoUnpackerCause(std::string_view head) {
  const std::string kind = ArchiveKindOf(head);
  if (!kind.empty())
    return "not a ZIP archive but " + kind + ", and no unpacker is configured for it";
  if (head.empty()) return "not a ZIP archive: it is empty";
  std::string bytes;
  for (size_t i = 0; i < std::min<size_t>(head.size(), 4); ++i)
    bytes += StrPrintf(i ? " %02X" : "%02X", static_cast<unsigned char>(head[i]));
  return "not a ZIP archive, nor of a kind an unpacker is configured for (it starts with " + bytes +
         ")";
}

std::vector<std::string> ExpandCommand(const UnpackerRule& rule, const std::string& archive,
                                       const std::string& dir) {
  std::vector<std::string> argv;
  for (const std::string& w : rule.words) {
    std::string word;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' && i + 1 < w.size()) {
        const char c = w[++i];
        word += c == 'a' ? archive : c == 'd' ? dir : std::string(1, c);
      } else {
        word += w[i];
      }
    }
    argv.push_back(std::move(word));
  }
  return argv;
}

bool IsHolderName(std::string_view name) {
  const std::string_view prefix = kHolderPrefix, suffix = kHolderSuffix;
  if (name.size() != prefix.size() + 8 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix)
    return false;
  for (char c : name.substr(prefix.size(), 8))
    if (HexDigit(c) < 0) return false;
  return true;
}

ExternalUnpack::ExternalUnpack(Platform& platform, const std::string& inbound_dir,
                               uint32_t time_limit_seconds, uint64_t member_limit,
                               uint64_t total_limit)
    : platform_(platform),
      inbound_dir_(inbound_dir),
      time_limit_seconds_(time_limit_seconds),
      member_limit_(member_limit),
      total_limit_(total_limit) {}

ExternalUnpack::~ExternalUnpack() {
  // What cannot be removed now is removed by a later run, which looks for holders first.
  if (!holder_.empty()) {
    try {
      // A link the program put in its place goes as a name; what it points to stays.
      if (platform_.RemoveTree(holder_).err() == ENOTDIR) (void)platform_.DeleteFile(holder_);
    } catch (...) {
    }
  }
}

std::string ExternalUnpack::MakeHolder() {
  for (int attempt = 0;; ++attempt) {
    const std::string name =
        kHolderPrefix + StrPrintf("%08x", platform_.Random(0xFFFFFFFFu)) + kHolderSuffix;
    const IoStatus made = platform_.CreateDir(inbound_dir_ + name);
    if (made) return name;
    if (made.err() != EEXIST || attempt == 16)
      throw FileError("Cannot create directory", inbound_dir_ + name, made.err());
  }
}

void ExternalUnpack::Run(const UnpackerRule& rule, const std::string& name) {
  // The inbound as it was, so that whatever the program puts there is seen.
  std::set<std::string> before;
  for (const DirEntry& e : platform_.FindFiles(inbound_dir_ + "*", true)) before.insert(e.name);
  const std::string holder_name = MakeHolder();
  holder_ = inbound_dir_ + holder_name;
  private_dir_ = holder_ + "/" + kPrivateName;
  const IoStatus made = platform_.CreateDir(private_dir_);
  if (!made) throw FileError("Cannot create directory", private_dir_, made.err());
  const std::optional<FileId> holder_id = platform_.FileIdOf(holder_);
  const ProgramOutcome outcome = platform_.RunProgram(ProgramRunOf(rule, name));
  CheckNothingOutside(rule, holder_name, holder_id, before);
  const std::string said = outcome.output.empty() ? "" : ": " + OutputShown(outcome.output);
  CheckEnd(rule, outcome, said);
  members_ = ListMembers();
  if (members_.empty()) throw Error("unpacker " + Program(rule) + " left nothing" + said);
}

ProgramRun ExternalUnpack::ProgramRunOf(const UnpackerRule& rule, const std::string& name) {
  ProgramRun run;
  run.dir = platform_.FullPath(private_dir_);
  run.argv = ExpandCommand(rule, platform_.FullPath(inbound_dir_ + name), run.dir);
  // A program named by a path is found where the user meant, not in the private directory the
  // child starts in; a bare name is looked up in the PATH alone.
  if (!DirectoryPart(run.argv[0]).empty()) run.argv[0] = platform_.FullPath(run.argv[0]);
  run.time_limit_ms = time_limit_seconds_ * 1000;
  // One byte more than a member may hold: an oversized member is seen as such, not cut to fit.
  run.file_size_limit = member_limit_ + 1;
  run.watch_dir = holder_;
  run.watch_limit = total_limit_;
  run.output_limit = kOutputKept;
  return run;
}

void ExternalUnpack::CheckNothingOutside(const UnpackerRule& rule, const std::string& holder_name,
                                         const std::optional<FileId>& holder_id,
                                         const std::set<std::string>& before) {
  std::vector<std::string> outside;
  // The holder or the private directory swapped for another (a link) would have their listing
  // read elsewhere.
  if (platform_.FileIdOf(holder_) != holder_id)
    throw Error("unpacker " + Program(rule) +
                " wrote outside its directory: " + Shown(holder_name) + " (replaced)");
  bool private_there = false;
  for (const DirItem& item : platform_.ListDir(holder_)) {
    if (item.name == kPrivateName && item.kind == EntryKind::kDir)
      private_there = true;
    else
      outside.push_back(Shown(item.name));
  }
  if (!private_there && outside.empty()) outside.push_back(Shown(kPrivateName) + " (removed)");
  for (const DirEntry& e : platform_.FindFiles(inbound_dir_ + "*", true))
    if (!before.count(e.name) && e.name != holder_name)
      outside.push_back(Shown(e.name) + " (in the inbound, left as it is)");
  if (!outside.empty()) {
    std::string list;
    for (const std::string& o : outside) list += (list.empty() ? "" : ", ") + o;
    throw Error("unpacker " + Program(rule) + " wrote outside its directory: " + list);
  }
}

void ExternalUnpack::CheckEnd(const UnpackerRule& rule, const ProgramOutcome& outcome,
                              const std::string& said) const {
  switch (outcome.end) {
    case ProgramOutcome::End::kExited:
      if (outcome.code != 0)
        throw Error(
            StrPrintf("unpacker %s ended with exit code %d", Program(rule).c_str(), outcome.code) +
            said);
      break;
    case ProgramOutcome::End::kSignal:
      throw Error(
          StrPrintf("unpacker %s was ended by signal %d", Program(rule).c_str(), outcome.code) +
          said);
    case ProgramOutcome::End::kTimeLimit:
      throw Error(StrPrintf("unpacker %s was stopped after %u seconds (unpack_time_limit)",
                            Program(rule).c_str(), time_limit_seconds_));
    case ProgramOutcome::End::kOverTotal:
      throw Error(StrPrintf("unpacker %s was stopped: what it wrote passed %llu MiB",
                            Program(rule).c_str(),
                            static_cast<unsigned long long>(total_limit_ >> 20)));
  }
}

std::vector<MemberSource::Member> ExternalUnpack::ListMembers() {
  std::vector<Member> members;
  for (const DirItem& item : platform_.ListDir(private_dir_)) {
    const std::string shown = "member " + Shown(item.name);
    if (item.kind == EntryKind::kDir) throw UnpackedContentError(shown + " is a directory");
    if (item.kind == EntryKind::kLink) throw UnpackedContentError(shown + " is a symbolic link");
    if (item.kind != EntryKind::kFile) throw UnpackedContentError(shown + " is not a regular file");
    if (item.links != 1)
      throw UnpackedContentError(shown + " has more than one name (a hard link)");
    // The file-size limit lets a larger member grow one byte past the limit: seen here, so that
    // it is not taken cut short.
    if (static_cast<uint64_t>(item.size) > member_limit_)
      throw UnpackedContentError(StrPrintf("%s is larger than %llu MiB", shown.c_str(),
                                           static_cast<unsigned long long>(member_limit_ >> 20)));
    members.push_back({item.name, static_cast<uint64_t>(item.size)});
  }
  return members;
}

void ExternalUnpack::Extract(size_t index, const Sink& sink) {
  const Member& m = members_[index];
  const std::string path = private_dir_ + "/" + m.name;
  std::unique_ptr<Stream> in = platform_.OpenFile(path, OpenMode::kRead);
  std::string piece(kReadPiece, '\0');
  uint64_t done = 0;
  // One byte past the listed size is asked for, so that a file still growing is seen.
  for (;;) {
    const uint64_t want = std::min<uint64_t>(kReadPiece, m.size + 1 - done);
    const int64_t got = in->Read(piece.data(), static_cast<int64_t>(want));
    if (got < 0) throw FileError("Cannot read file", path, in->last_error());
    if (done + static_cast<uint64_t>(got) > m.size)
      throw Error("member " + Shown(m.name) + " changed while it was read");
    if (got == 0) break;
    sink(piece.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
  if (done != m.size) {
    // A short read is a host failure as often as a changed file; both leave the bundle.
    if (in->Size() != static_cast<int64_t>(m.size))
      throw Error("member " + Shown(m.name) + " changed while it was read");
    throw FileError("Cannot read file", path, in->last_error());
  }
}

}  // namespace vandrel
