// External unpackers: bundles of archivers other than ZIP handed to a program the user names in
// the [unpackers] section, one line per archive kind:
//
//   OFFSET SIGNATURE COMMAND...
//
// OFFSET is a decimal byte offset, SIGNATURE the bytes expected there in hexadecimal, COMMAND the
// program and its arguments, split at blanks; a word in double quotes may hold blanks (a quote
// cannot be part of a word). In a word, %a becomes the bundle's full path, %d the full path of the
// unpacker's private directory (also its current directory) and %% a percent sign. The program
// is run without a shell, so nothing in a bundle's name can become a command or an option.
#ifndef VANDREL_BUNDLE_EXTERNAL_UNPACKER_H_
#define VANDREL_BUNDLE_EXTERNAL_UNPACKER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/member_source.h"
#include "platform/platform.h"
#include "util/errors.h"

namespace vandrel {

// What an unpacker left is not a bundle's members: a directory, a link, a file of several names,
// or one larger than a member may be. The bundle is bad, as a damaged ZIP archive is.
class UnpackedContentError : public Error {
 public:
  using Error::Error;
};

struct UnpackerRule {
  uint32_t offset = 0;
  std::string signature;           // the bytes, never empty
  std::vector<std::string> words;  // the command, placeholders not yet expanded; never empty
};

// Offsets beyond this are refused: a signature is looked for in the bundle's first bytes.
constexpr uint32_t kMaxSignatureEnd = 4096;
// The default of unpack_time_limit, in seconds: far above what a bundle of the total limit
// takes, short enough that a hung unpacker does not hold up the next scheduled run for long.
constexpr int32_t kDefaultUnpackTimeLimit = 300;

// One line of [unpackers], or why it is not one.
struct UnpackerLine {
  std::optional<UnpackerRule> rule;
  std::string reason;  // when there is no rule
};
UnpackerLine ParseUnpackerLine(std::string_view line);

// The first rule whose signature `head` (the bundle's first bytes) holds; null for none.
const UnpackerRule* MatchUnpacker(const std::vector<UnpackerRule>& rules, std::string_view head);

// The archive kind the first bytes show, for causes: "a ZIP archive", "an ARJ archive", "a RAR
// archive", "a 7z archive", "an LHA archive", "an ARC archive"; "" for another.
std::string ArchiveKindOf(std::string_view head);

// Why a bundle that is no ZIP archive and matches no unpacker is refused: its kind (or its first
// bytes), and that no unpacker is configured for it.
std::string NoUnpackerCause(std::string_view head);

// The command words with the placeholders put in.
std::vector<std::string> ExpandCommand(const UnpackerRule& rule, const std::string& archive,
                                       const std::string& dir);

// Names the run gives its holder directories in the inbound; nothing else has such a name.
bool IsHolderName(std::string_view name);

// One external unpack of one bundle: a fresh holder directory in the inbound with the private
// directory in it, the program run there, and what it left as the bundle's members. Anything
// amiss raises Error with the cause; the destructor removes the holder, links not followed.
class ExternalUnpack : public MemberSource {
 public:
  // `inbound_dir` is "" or ends in '/'. `total_limit`: the most the program may write in all.
  ExternalUnpack(Platform& platform, const std::string& inbound_dir, uint32_t time_limit_seconds,
                 uint64_t member_limit, uint64_t total_limit);
  ~ExternalUnpack() override;
  ExternalUnpack(const ExternalUnpack&) = delete;
  ExternalUnpack& operator=(const ExternalUnpack&) = delete;

  // Runs `rule` on the inbound's bundle `name` and checks what it left: each a plain file of one
  // name, no larger than a member may be (UnpackedContentError). Raises Error (a host failure:
  // FileError) when the program cannot be run, fails, is stopped, leaves nothing, or anything
  // appears outside its directory. Names, sizes and contents are the staging's to check.
  void Run(const UnpackerRule& rule, const std::string& name);

  const std::vector<Member>& members() const override { return members_; }
  // Reads member `index` back; raises Error when it is no longer what was listed.
  void Extract(size_t index, const Sink& sink) override;

 private:
  std::string MakeHolder();
  // Run's steps: how the program is run on the inbound's bundle `name`; nothing appeared
  // outside the private directory (the holder still the one made, `before` the inbound's names
  // before the run); the program ended well (`said`: what it wrote, as shown in causes); the
  // members it left, each checked.
  ProgramRun ProgramRunOf(const UnpackerRule& rule, const std::string& name);
  void CheckNothingOutside(const UnpackerRule& rule, const std::string& holder_name,
                           const std::optional<FileId>& holder_id,
                           const std::set<std::string>& before);
  void CheckEnd(const UnpackerRule& rule, const ProgramOutcome& outcome,
                const std::string& said) const;
  std::vector<Member> ListMembers();

  Platform& platform_;
  std::string inbound_dir_;
  uint32_t time_limit_seconds_;
  uint64_t member_limit_, total_limit_;
  std::string holder_;  // "" until made; without a trailing '/'
  std::string private_dir_;
  std::vector<Member> members_;
};

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_EXTERNAL_UNPACKER_H_
