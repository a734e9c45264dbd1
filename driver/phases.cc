// Start-up of the raw sections and the duplicate checker, and the duplicate and filter phases.
#include "driver/run_state.h"
#include "driver/run_transaction.h"
#include "dupecheck/duplicate_checker.h"
#include "filter/rule_book.h"
#include "palmdb/message_store.h"
#include "textio/cp866.h"
#include "textio/section_reader.h"

namespace vandrel {

RunState::RunState(Platform& p, Console& c)
    : platform(p), console(c), filters(std::make_unique<RuleBook>()) {}
RunState::~RunState() = default;

void LoadRawSections(RunState& state, const std::string& config_path) {
  // Faults here are silent by design: the run goes on with what could be loaded.
  std::unique_ptr<SectionReader> stream;
  try {
    stream = std::make_unique<SectionReader>(state.platform, config_path, OpenMode::kRead);
  } catch (const std::exception&) {
    return;
  }
  if (state.settings.read_area_list) {
    try {
      stream->ReadSection("area_list", state.area_list);
    } catch (const std::exception&) {
      state.area_list.clear();
    }
    state.area_set.insert(state.area_list.begin(), state.area_list.end());
  }
  try {
    std::vector<std::string> lines;
    stream->ReadSection("output_filters", lines);
    if (state.settings.convert_filter_strings)
      for (auto& line : lines) line = Cp866ToCp1251(line);
    state.filters->LoadFromStrings(lines);
  } catch (const std::exception&) {
    state.filters->Clear();
  }
}

void RunFilterPhase(RunState& state, MessageStore& store) {
  state.SayAndLog("Filtering...");
  state.filters->Apply(store);
}

}  // namespace vandrel
