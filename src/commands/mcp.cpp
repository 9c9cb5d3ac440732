/*
 * Commands that read and store the MCP server configuration and that report the servers' states
 * and tools from the hub in `state.mcp`. `mcp_servers_set` reads the argument, stores it, hands
 * the stored result to the hub, and then drops lasting tool permissions of servers that are gone.
 * Its answer goes through the same masking as `mcp_servers_get`. Status and tool answers are built
 * by the local `to_json` overloads, which write every member in a fixed order, with null where a
 * value is absent, so the page always sees the same keys.
 */
#include "commands/mcp.hpp"

#include "commands/mcp_access.hpp"
#include "mcp/hub.hpp"
#include "storage/mcp_server_repo.hpp"

namespace pavonix::commands {

namespace {

// An absent text becomes JSON null rather than an empty string, so the page can tell an unknown
// value from an empty one.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson to_json(const mcp::ServerStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["name"] = status.name;
  out["transport"] = mcp::transport_name(status.transport);
  out["state"] = mcp::state_name(status.state);
  out["protocolVersion"] = optional_text(status.protocol_version);
  out["serverName"] = optional_text(status.server_name);
  out["serverVersion"] = optional_text(status.server_version);
  // The tool count is a number, so `optional_text` does not fit here; it is null until the hub
  // knows it.
  out["toolCount"] = status.tool_count ? OrderedJson(*status.tool_count) : OrderedJson(nullptr);
  out["lastError"] = optional_text(status.last_error);
  return out;
}

OrderedJson to_json(const mcp::McpTool& tool) {
  OrderedJson out = OrderedJson::object();
  out["name"] = tool.name;
  out["title"] = optional_text(tool.title);
  out["description"] = tool.description;
  out["inputSchema"] = OrderedJson(tool.input_schema);
  return out;
}

// `config` as an object, or as the JSON text of one (a file's content, as imported).
Result<mcp::McpConfig> read_config_argument(const CommandArgs& args) {
  auto value = PAVONIX_TRY(args.optional_value("config"));
  if (!value) {
    return fail(
        "invalid args `config` for command `mcp_servers_set`: command mcp_servers_set "
        "missing required key config",
        ErrorKind::invalid_argument);
  }
  // An object is read as it is; only a string is parsed first. For example, `config:
  // "{\"mcpServers\":{}}"` is parsed and then read like the object form. What the parsed text must
  // look like is left to `read_config`.
  if (!value->json().is_string()) return mcp::read_config(*value);
  auto document = platform::JsonDocument::parse(value->json().get<std::string>());
  if (!document) {
    return fail("The MCP configuration is not valid JSON: " + document.error().message,
                ErrorKind::invalid_argument);
  }
  return mcp::read_config(document->root());
}

}  // namespace

Result<OrderedJson> mcp_servers_get(AppState& state, const CommandArgs&) {
  auto config = PAVONIX_TRY(storage::load_mcp_config(*state.db));
  return storage::shown_mcp_config(config, *state.credentials);
}

Result<OrderedJson> mcp_servers_set(AppState& state, const CommandArgs& args) {
  auto config = PAVONIX_TRY(read_config_argument(args));
  // A dry run answers the checked configuration through `mcp::to_json`, not through
  // `shown_mcp_config`, and it neither stores anything nor touches the hub.
  if (PAVONIX_TRY(args.optional_boolean("dryRun")).value_or(false)) {
    return mcp::to_json(config);
  }
  // The configuration is stored first, so the hub receives the stored form and the secrets renewed
  // by the save; if storing fails, the hub and the permissions stay as they were.
  auto saved = PAVONIX_TRY(storage::save_mcp_config(*state.db, *state.credentials, config));
  state.mcp->configure(saved.config, saved.renewed_secrets);
  // Permissions are forgotten only after the store and the hub update; if this step fails, the new
  // configuration is already stored and running.
  PAVONIX_TRY(forget_removed_mcp_servers(state, saved.config));
  return storage::shown_mcp_config(saved.config, *state.credentials);
}

Result<OrderedJson> mcp_server_status(AppState& state, const CommandArgs&) {
  OrderedJson out = OrderedJson::array();
  for (const auto& status : state.mcp->status()) out.push_back(to_json(status));
  return out;
}

Result<OrderedJson> mcp_server_restart(AppState& state, const CommandArgs& args) {
  const auto name = PAVONIX_TRY(args.string("name"));
  // A failed restart is returned as the error; only a success is converted to the status record.
  return to_json(PAVONIX_TRY(state.mcp->restart(name)));
}

Result<OrderedJson> mcp_tools(AppState& state, const CommandArgs& args) {
  const auto name = PAVONIX_TRY(args.string("name"));
  OrderedJson out = OrderedJson::array();
  // Any error from the hub is returned before the array gets a single entry.
  for (const auto& tool : PAVONIX_TRY(state.mcp->tools(name))) out.push_back(to_json(tool));
  return out;
}

}  // namespace pavonix::commands
