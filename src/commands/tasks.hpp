#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

Result<OrderedJson> task_list(AppState& state, const CommandArgs& args);
Result<OrderedJson> task_cancel(AppState& state, const CommandArgs& args);
// Answers a tool call waiting for the user: decision "once", "conversation", "always", "deny".
Result<OrderedJson> tool_approve(AppState& state, const CommandArgs& args);
// The skill's tools the user always allows, and taking one of them back.
Result<OrderedJson> tool_permissions_list(AppState& state, const CommandArgs& args);
Result<OrderedJson> tool_permission_revoke(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
