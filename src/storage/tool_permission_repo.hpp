// The `tool_permissions` table: the tools of stored skills the user chose to always allow.
// A tool is known by its skill's id and its own name in that skill. And `mcp_tool_permissions`:
// the MCP tools the user chose to always allow, known by their server's name and their own
// name, whichever skill or conversation offers them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

struct ToolPermission {
  std::string skill_id;
  std::string tool_name;
  std::string created_at;
};

// Storing one that is already stored keeps the first row; a skill id with no skill fails.
Result<void> allow_tool_always(Pool& pool, std::string_view skill_id, std::string_view tool_name);
Result<bool> is_tool_always_allowed(Pool& pool, std::string_view skill_id,
                                    std::string_view tool_name);
// The skill's permissions by tool name.
Result<std::vector<ToolPermission>> list_tool_permissions(Pool& pool, std::string_view skill_id);
// Revoking one that is not stored is not an error.
Result<void> revoke_tool_permission(Pool& pool, std::string_view skill_id,
                                    std::string_view tool_name);

// The tools of skills from folders the user chose to always allow, known by the folder's path and
// the tool's name: such a skill has no row to hang them on, and its path is what the user knows.
Result<void> allow_folder_tool_always(Pool& pool, std::string_view folder,
                                      std::string_view tool_name);
Result<bool> is_folder_tool_always_allowed(Pool& pool, std::string_view folder,
                                           std::string_view tool_name);
// The folder's permissions by tool name, answered under the id its skill has now.
Result<std::vector<ToolPermission>> list_folder_tool_permissions(Pool& pool,
                                                                 std::string_view folder,
                                                                 std::string_view skill_id);
// Revoking one that is not stored is not an error.
Result<void> revoke_folder_tool_permission(Pool& pool, std::string_view folder,
                                           std::string_view tool_name);

struct McpToolPermission {
  std::string server;
  std::string tool;
  std::string created_at;
};

// Storing one that is already stored keeps the first row.
Result<void> allow_mcp_tool_always(Pool& pool, std::string_view server, std::string_view tool);
Result<bool> is_mcp_tool_always_allowed(Pool& pool, std::string_view server, std::string_view tool);
// Every MCP tool allowed, by server and tool name.
Result<std::vector<McpToolPermission>> list_mcp_tool_permissions(Pool& pool);
// Revoking one that is not stored is not an error.
Result<void> revoke_mcp_tool_permission(Pool& pool, std::string_view server, std::string_view tool);

}  // namespace pavonix::storage
