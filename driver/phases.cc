// Start-up of the raw sections and the duplicate checker, and the duplicate and filter phases.
#include "driver/commit.h"
#include "driver/run_state.h"
#include "dupecheck/orv_msgid_check.h"
#include "filter/orv_fido_searcher.h"
#include "palmdb/palm_fido_db.h"
#include "textio/cp866.h"
#include "textio/ini_like_stream.h"

namespace vandrel {

RunState::RunState(Platform& p, Console& c)
    : platform(p), console(c), filters(std::make_unique<TOrvFidoSearcher>()) {}
RunState::~RunState() = default;

void LoadRawSections(RunState& state, const std::string& config_path) {
  // Faults here are silent by design: the run goes on with what could be loaded.
  std::unique_ptr<TIniLikeStream> stream;
  try {
    stream = std::make_unique<TIniLikeStream>(state.platform, config_path, OpenMode::kRead);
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

void RunFilterPhase(RunState& state, TPalmFidoDB& store) {
  state.SayAndLog("Filtering...");
  state.filters->Apply(store);
}

}  // namespace vandrel
