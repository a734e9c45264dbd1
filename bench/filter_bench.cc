// The filter pass over a store of 1,000,000 records with rule books of 50 blocks of three rules,
// against the time of tossing the same messages, measured as AddMessage into a fresh store (the
// packet parsing of a real toss is not part of the baseline); then the mask matcher alone, per
// kind of pattern, over the field texts of those messages.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fidopkt/packet_message.h"
#include "filter/mask.h"
#include "filter/rule_book.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "util/strutil.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000000;
constexpr int kDistinctMessages = 20000;  // tossed over and over
constexpr int kAreas = 100;

std::string AreaName(int i) { return vandrel::StrPrintf("RU.ECHO.AREA%03d", i); }

// Blocks for every second area: delete spam, copy what is to or from Sysop, move robots' mail.
// With `all_areas`, the first block is "$ALL$" with three rules every record goes through.
std::vector<std::string> RuleBook(bool all_areas) {
  std::vector<std::string> lines;
  if (all_areas) {
    lines = {"area:$ALL$",         "mask:*,*,*,*[viagra,casino]*",
             "action:delete",      "mask:*,2:50##/*,*,Re: Re: Re:*",
             "action:copy RERERE", "mask:[!A,B,C,D,E,F,G,H]*,*,*,#####*",
             "action:move NUMBERS"};
  }
  for (int b = 0; b < (all_areas ? 49 : 50); ++b) {
    lines.insert(lines.end(), {"area:" + AreaName(b * 2), "mask:*,*,*,[SPAM,Spam,Buy ]*",
                               "action:delete", "mask:*,*,Sysop,*", "mask:Sysop,*,*,*",
                               "action:copy PERSONAL", "mask:Robot*", "action:move ROBOTS"});
  }
  return lines;
}

std::vector<vandrel::PacketMessage> Messages() {
  std::mt19937 rng(1);
  const char* names[] = {"Ivan Petrov", "Sergey Ivanov",    "Anna Smirnova", "Sysop",
                         "All",         "Dmitry Kuznetsov", "Olga Popova",   "Pavel Sokolov"};
  std::vector<vandrel::PacketMessage> out(kDistinctMessages);
  for (int i = 0; i < kDistinctMessages; ++i) {
    vandrel::PacketMessage& m = out[i];
    m.msg_id = static_cast<uint32_t>(i);
    m.area = AreaName(static_cast<int>(rng() % kAreas));
    const unsigned r = rng() % 1000;  // 0.5% robots, 1% to Sysop, 1% spam
    m.from_name = r < 5 ? "Robot Area" : names[rng() % 8];
    m.to_name = r >= 5 && r < 15 ? "Sysop" : "All";
    m.origin_addr = vandrel::StrPrintf("2:50%02u/%u", static_cast<unsigned>(rng() % 100),
                                       static_cast<unsigned>(rng() % 1000));
    m.subject = r >= 15 && r < 25 ? "SPAM great offer" : "Re: about the weekly meeting notes";
    m.date_time = 45000 + (rng() % 100000) / 1000.0;
    std::vector<std::string> text;
    for (int l = 0; l < 12; ++l)
      text.push_back("Some line of a message text, about sixty characters long ...");
    m.SetLines(text);
  }
  return out;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void RunCase(const char* label, bool all_areas,
             const std::vector<vandrel::PacketMessage>& messages) {
  vandrel::FixedClockPlatform platform(vandrel::HostPlatform(), 45000.5);
  vandrel::MsgIdSerials serials(1);
  vandrel::RuleBook book;
  book.LoadFromStrings(RuleBook(all_areas));

  vandrel::MessageStore db(platform);
  const auto t0 = Clock::now();
  for (int i = 0; i < kRecords; ++i) db.AddMessage(messages[i % kDistinctMessages]);
  const auto t1 = Clock::now();
  // The least any filter pass costs: reading every header once.
  uint64_t sum = 0;
  for (int i = 0; i < db.Count(); ++i) sum += db.GetHeader(i).Area().size();
  const auto t2 = Clock::now();
  book.Apply(db, serials);
  const auto t3 = Clock::now();

  const double toss = Seconds(t0, t1);
  const double filter = Seconds(t2, t3);
  std::printf(
      "%s: %d records, %d blocks x 3 rules, %.0f records/s (%.3f s, %d records left); "
      "baseline AddMessage of the same messages into a fresh store %.3f s; ratio %.3f; "
      "reading every header once %.3f s (ratio %.3f)\n",
      label, kRecords, book.Count(), kRecords / filter, filter, db.Count(), toss, filter / toss,
      Seconds(t1, t2), Seconds(t1, t2) / toss);
  if (sum == 0) std::printf("(no areas)\n");
}

// Each pattern against every text, over and over; the median of five rounds counts.
void RunMaskCases(const std::vector<vandrel::PacketMessage>& messages) {
  struct Case {
    const char* label;
    const char* pattern;
  };
  const Case cases[] = {
      {"literal", "Sysop"},
      {"prefix", "Re:*"},
      {"group prefix", "[SPAM,Spam,Buy ]*"},
      {"inner group", "*[viagra,casino]*"},
      {"digits", "2:50##/*"},
      {"negated group", "[!A,B,C,D,E,F,G,H]*"},
      {"two runs", "*e*o*"},
  };
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    for (const std::string* s : {&m.from_name, &m.to_name, &m.origin_addr, &m.subject})
      texts.push_back(*s);
  }
  constexpr int kRounds = 5;
  constexpr int kPasses = 10;
  std::printf("mask matching over %zu texts x %d:", texts.size(), kPasses);
  for (const Case& c : cases) {
    vandrel::Mask mask;
    mask.SetPattern(c.pattern);
    std::vector<double> rounds;
    uint64_t fits = 0;
    for (int r = 0; r < kRounds; ++r) {
      const auto t0 = Clock::now();
      for (int pass = 0; pass < kPasses; ++pass)
        for (const std::string& text : texts) fits += mask.Match(text);
      rounds.push_back(Seconds(t0, Clock::now()));
    }
    std::sort(rounds.begin(), rounds.end());
    const double ns = rounds[kRounds / 2] * 1e9 / (static_cast<double>(texts.size()) * kPasses);
    std::printf(" %s %.1f ns%s", c.label, ns, fits == 0 ? " (none fit)" : "");
  }
  std::printf("\n");
}

}  // namespace

int main() {
  const std::vector<vandrel::PacketMessage> messages = Messages();
  // Each case in a process of its own, so that its toss fills fresh memory as a run does.
  for (const bool all_areas : {false, true}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      RunCase(all_areas ? "$ALL$ block + 49 area blocks" : "50 area blocks", all_areas, messages);
      std::fflush(stdout);
      _exit(0);
    }
    if (child > 0) waitpid(child, nullptr, 0);
  }
  RunMaskCases(messages);
  return 0;
}
