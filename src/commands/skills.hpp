#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// The store is changed first; the registry follows only once the store has accepted the change.
Result<OrderedJson> skill_list(AppState& state, const CommandArgs& args);
Result<OrderedJson> skill_get(AppState& state, const CommandArgs& args);
Result<OrderedJson> skill_create(AppState& state, const CommandArgs& args);
Result<OrderedJson> skill_update(AppState& state, const CommandArgs& args);
Result<OrderedJson> skill_delete(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
