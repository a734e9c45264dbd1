// The duplicate phase of a run: the database loaded at start-up, the check over the store, and
// the database saved through the run's commit.
#ifndef VANDREL_DRIVER_DUP_PHASE_H_
#define VANDREL_DRIVER_DUP_PHASE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/reporter.h"
#include "driver/run_context.h"
#include "driver/settings.h"
#include "dupecheck/duplicate_checker.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "platform/platform.h"

namespace vandrel {

// What loading the duplicate database came to.
struct DupLoad {
  std::unique_ptr<DuplicateChecker> checker;  // nullptr: the run checks nothing
  // The database is there but could not be read: the run must end before it tosses anything,
  // since a run without the keys would deliver again the mail they stand for.
  bool failed = false;
};

// The checker of a run with the check on (DupCheckOn), holding the database when the file
// exists ("Loading Duplicates Database..." and "Ok" or "Fails" in the log). No checker when the
// check is off or the ring cannot be made (the cause on standard error): the run then checks
// nothing and leaves the file as it is. `failed` (the log closed with "Fails", the cause on
// standard error saying what to do) when the name cannot be looked up, names anything but a
// regular file, or the file cannot be read whole, for any reason but that it does not exist.
DupLoad LoadDuplicateChecker(Platform& platform, const Settings& settings, Reporter& reporter);

// "Check for duplicates... N duplicates is found" with the run's checker, then the ring written
// to the transaction's temporary, with the mode of the database it replaces, for the commit to
// put in place; when that fails, the temporary is removed, the run says "Can`t write duplicates
// database into FILE." (and why, on standard error) and goes on. Errors of the check pass on.
// `keys`: the records' keys, with DupCheckerKey=msgid (see DuplicateChecker::Check); null: their
// MsgIds. REQUIRES: the run has a checker.
void RunDuplicatePhase(const RunContext& run, MessageStore& store,
                       std::vector<uint32_t>* keys = nullptr);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_DUP_PHASE_H_
