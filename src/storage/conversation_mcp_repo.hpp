// The `conversation_mcp_servers` table: the MCP servers the user attached to a conversation,
// whose tools its chat turns offer. Servers are known by name; a name no longer configured is
// kept (it may come back) and simply offers nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// The conversation's servers by name; none for a conversation that has none or does not exist.
Result<std::vector<std::string>> attached_mcp_servers(Pool& pool, std::string_view conversation_id);

// Replaces the conversation's servers by `servers` (duplicates count once), in one transaction.
// The conversation must exist (not found otherwise).
Result<void> attach_mcp_servers(Pool& pool, std::string_view conversation_id,
                                const std::vector<std::string>& servers);

}  // namespace pavonix::storage
