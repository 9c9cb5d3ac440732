// What MCP servers a chat reaches and which MCP tools run unasked: the servers attached to a
// conversation (the input bar's Tools menu) and the MCP tools the user always allowed.
#pragma once

#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "mcp/config.hpp"

namespace pavonix::commands {

// `{conversationId}`: the names of the conversation's servers, sorted.
Result<OrderedJson> conversation_mcp_servers(AppState& state, const CommandArgs& args);
// `{conversationId, servers}`: replaces them; each must be configured. Answers the new list.
Result<OrderedJson> conversation_mcp_servers_set(AppState& state, const CommandArgs& args);
// `{}`: every MCP tool always allowed, as {server, tool, createdAt}.
Result<OrderedJson> mcp_tool_permissions_list(AppState& state, const CommandArgs& args);
// `{server, tool}`: takes one back (one that is not stored is no error).
Result<OrderedJson> mcp_tool_permission_revoke(AppState& state, const CommandArgs& args);

// Takes back the lasting permissions of servers that `config` no longer has: a server added
// later under the same name may be another program.
Result<void> forget_removed_mcp_servers(AppState& state, const mcp::McpConfig& config);

// Reads `key` (required) as a list of configured MCP servers' names.
Result<std::vector<std::string>> read_mcp_server_names(const AppState& state,
                                                       const CommandArgs& args,
                                                       std::string_view key);

}  // namespace pavonix::commands
