#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

Result<OrderedJson> task_list(AppState& state, const CommandArgs& args);
Result<OrderedJson> task_cancel(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
