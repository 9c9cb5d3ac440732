/*
 * Commands for the MCP servers attached to a conversation and for the lasting per-tool
 * permissions, plus two helpers that other commands use. Server names are checked against the
 * hub's status before they are stored. `forget_removed_mcp_servers` walks the stored permissions
 * against a configuration. Everything lives in `state.db` and is reached through the repo
 * functions, and the answers read storage again, so they show what was actually stored.
 */
#include "commands/mcp_access.hpp"

#include <fmt/format.h>

#include "storage/conversation_mcp_repo.hpp"
#include "storage/tool_permission_repo.hpp"

namespace pavonix::commands {

namespace {

Result<void> check_configured(const AppState& state, const std::string& server) {
  // A name counts as configured only when a hub exists and reports a status for that name; with no
  // hub, every name is refused.
  if (state.mcp && state.mcp->status(server)) return {};
  return fail(fmt::format("No MCP server named `{}` is configured", server),
              ErrorKind::invalid_argument);
}

OrderedJson names_json(const std::vector<std::string>& names) {
  OrderedJson list = OrderedJson::array();
  for (const auto& name : names) list.push_back(name);
  return list;
}

OrderedJson to_json(const storage::McpToolPermission& permission) {
  OrderedJson out = OrderedJson::object();
  out["server"] = permission.server;
  out["tool"] = permission.tool;
  out["createdAt"] = permission.created_at;
  return out;
}

}  // namespace

Result<std::vector<std::string>> read_mcp_server_names(const AppState& state,
                                                       const CommandArgs& args,
                                                       std::string_view key) {
  auto names =
      PAVONIX_TRY(args.record(key, [](const platform::JsonValue& v) { return v.strings(); }));
  // The check stops at the first unknown name, so a list with one bad name stores nothing. An
  // empty list passes.
  for (const auto& name : names) PAVONIX_TRY(check_configured(state, name));
  return names;
}

Result<void> forget_removed_mcp_servers(AppState& state, const mcp::McpConfig& config) {
  // Each permission whose server `config.find` does not find is revoked one by one; a failure
  // midway leaves the earlier revocations done.
  for (const auto& permission : PAVONIX_TRY(storage::list_mcp_tool_permissions(*state.db))) {
    if (config.find(permission.server) == nullptr) {
      PAVONIX_TRY(
          storage::revoke_mcp_tool_permission(*state.db, permission.server, permission.tool));
    }
  }
  return {};
}

Result<OrderedJson> conversation_mcp_servers(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("conversationId"));
  return names_json(PAVONIX_TRY(storage::attached_mcp_servers(*state.db, id)));
}

Result<OrderedJson> conversation_mcp_servers_set(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("conversationId"));
  auto names = PAVONIX_TRY(read_mcp_server_names(state, args, "servers"));
  PAVONIX_TRY(storage::attach_mcp_servers(*state.db, id, names));
  // The answer is the list read back from storage, not the names given, so its order is the one
  // storage returns.
  return names_json(PAVONIX_TRY(storage::attached_mcp_servers(*state.db, id)));
}

Result<OrderedJson> mcp_tool_permissions_list(AppState& state, const CommandArgs&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& permission : PAVONIX_TRY(storage::list_mcp_tool_permissions(*state.db))) {
    list.push_back(to_json(permission));
  }
  return list;
}

Result<OrderedJson> mcp_tool_permission_revoke(AppState& state, const CommandArgs& args) {
  auto server = PAVONIX_TRY(args.string("server"));
  auto tool = PAVONIX_TRY(args.string("tool"));
  PAVONIX_TRY(storage::revoke_mcp_tool_permission(*state.db, server, tool));
  // The answer is null, whether a permission was stored or not.
  return OrderedJson(nullptr);
}

}  // namespace pavonix::commands
