#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// {"version", "dataDir", "credentialStore", "credentialProblem"}: what the program is and where
// it keeps things; `credentialProblem` is why the stored API key cannot be read, else null.
Result<OrderedJson> app_status(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
