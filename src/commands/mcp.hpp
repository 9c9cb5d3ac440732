// The MCP servers' commands: their configuration, their state, a restart, their tools.
#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// `{"mcpServers": {...}}` as stored, secrets masked.
Result<OrderedJson> mcp_servers_get(AppState& state, const CommandArgs& args);
// Checks `config` (an object, or its JSON text), stores it and hands it to the hub; answers it
// as mcp_servers_get does. With `dryRun: true` it is only checked. A refusal names the server
// and the member.
Result<OrderedJson> mcp_servers_set(AppState& state, const CommandArgs& args);
// Per server: name, transport, state, protocolVersion, serverName, serverVersion, toolCount,
// lastError (null where not known).
Result<OrderedJson> mcp_server_status(AppState& state, const CommandArgs& args);
// Restarts server `name` now; answers its status afterwards.
Result<OrderedJson> mcp_server_restart(AppState& state, const CommandArgs& args);
// The tools of server `name` (started when it is not running): name, title, description,
// inputSchema.
Result<OrderedJson> mcp_tools(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
