/*
 * Keeps three sets of always-allowed tools in their own tables: by skill id and tool name, by
 * folder path and tool name, and by MCP server and tool name. Each set has four calls: an INSERT
 * OR IGNORE to allow, a SELECT 1 lookup, a list ordered by name, and a DELETE to revoke. A lookup
 * answers true when the query hands back any row; inserting a pair twice or deleting one that is
 * not stored leaves the table as it was and reports no error.
 */
#include "storage/tool_permission_repo.hpp"

namespace pavonix::storage {

Result<void> allow_tool_always(Pool& pool, std::string_view skill_id, std::string_view tool_name) {
  PAVONIX_TRY(
      pool.execute("INSERT OR IGNORE INTO tool_permissions (skill_id, tool_name) VALUES (?, ?)",
                   {skill_id, tool_name}));
  return {};
}

Result<bool> is_tool_always_allowed(Pool& pool, std::string_view skill_id,
                                    std::string_view tool_name) {
  bool found = false;
  // The callback runs once per matching row and only sets the flag, so zero rows give false and
  // any match gives true.
  PAVONIX_TRY(pool.query("SELECT 1 FROM tool_permissions WHERE skill_id = ? AND tool_name = ?",
                         {skill_id, tool_name}, [&](const Row&) { found = true; }));
  return found;
}

Result<void> allow_folder_tool_always(Pool& pool, std::string_view folder,
                                      std::string_view tool_name) {
  PAVONIX_TRY(pool.execute(
      "INSERT OR IGNORE INTO folder_tool_permissions (folder, tool_name) VALUES (?, ?)",
      {folder, tool_name}));
  return {};
}

Result<bool> is_folder_tool_always_allowed(Pool& pool, std::string_view folder,
                                           std::string_view tool_name) {
  bool found = false;
  PAVONIX_TRY(pool.query("SELECT 1 FROM folder_tool_permissions WHERE folder = ? AND tool_name = ?",
                         {folder, tool_name}, [&](const Row&) { found = true; }));
  return found;
}

Result<std::vector<ToolPermission>> list_folder_tool_permissions(Pool& pool,
                                                                 std::string_view folder,
                                                                 std::string_view skill_id) {
  // The folder table stores no skill id, so each result carries the skill_id argument unchanged;
  // only folder selects the rows.
  return pool.fetch_all<ToolPermission>(
      "SELECT tool_name, created_at FROM folder_tool_permissions WHERE folder = ? "
      "ORDER BY tool_name",
      {folder}, [&](const Row& row) {
        return ToolPermission{std::string(skill_id), row.text_or_empty(0), row.text_or_empty(1)};
      });
}

Result<void> revoke_folder_tool_permission(Pool& pool, std::string_view folder,
                                           std::string_view tool_name) {
  PAVONIX_TRY(pool.execute("DELETE FROM folder_tool_permissions WHERE folder = ? AND tool_name = ?",
                           {folder, tool_name}));
  return {};
}

Result<std::vector<ToolPermission>> list_tool_permissions(Pool& pool, std::string_view skill_id) {
  return pool.fetch_all<ToolPermission>(
      "SELECT skill_id, tool_name, created_at FROM tool_permissions WHERE skill_id = ? "
      "ORDER BY tool_name",
      {skill_id}, [](const Row& row) {
        return ToolPermission{row.text_or_empty(0), row.text_or_empty(1), row.text_or_empty(2)};
      });
}

// Removes only the row for this skill and tool; the skill's other allowances stay.
Result<void> revoke_tool_permission(Pool& pool, std::string_view skill_id,
                                    std::string_view tool_name) {
  PAVONIX_TRY(pool.execute("DELETE FROM tool_permissions WHERE skill_id = ? AND tool_name = ?",
                           {skill_id, tool_name}));
  return {};
}

// Keyed by server and tool alone, so an allowance made under one skill applies wherever the same
// server offers the same tool.
Result<void> allow_mcp_tool_always(Pool& pool, std::string_view server, std::string_view tool) {
  PAVONIX_TRY(pool.execute(
      "INSERT OR IGNORE INTO mcp_tool_permissions (server, tool) VALUES (?, ?)", {server, tool}));
  return {};
}

Result<bool> is_mcp_tool_always_allowed(Pool& pool, std::string_view server,
                                        std::string_view tool) {
  bool found = false;
  PAVONIX_TRY(pool.query("SELECT 1 FROM mcp_tool_permissions WHERE server = ? AND tool = ?",
                         {server, tool}, [&](const Row&) { found = true; }));
  return found;
}

Result<std::vector<McpToolPermission>> list_mcp_tool_permissions(Pool& pool) {
  // Ordered by server and then tool, so one server's tools come together.
  return pool.fetch_all<McpToolPermission>(
      "SELECT server, tool, created_at FROM mcp_tool_permissions ORDER BY server, tool", {},
      [](const Row& row) {
        return McpToolPermission{row.text_or_empty(0), row.text_or_empty(1), row.text_or_empty(2)};
      });
}

Result<void> revoke_mcp_tool_permission(Pool& pool, std::string_view server,
                                        std::string_view tool) {
  PAVONIX_TRY(pool.execute("DELETE FROM mcp_tool_permissions WHERE server = ? AND tool = ?",
                           {server, tool}));
  return {};
}

}  // namespace pavonix::storage
