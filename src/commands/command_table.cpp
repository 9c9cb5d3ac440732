/*
 * Routes each named command to its handler through one fixed name-to-function table, and reads
 * every handler's arguments under one set of refusal rules. invoke finds the handler, wraps the
 * JSON arguments in a CommandArgs bound to the command's name and the transport's ChannelFactory,
 * and turns any exception the handler throws into an error result. The text overload checks the
 * name before parsing, then hands the parsed root to the JSON overload.
 */
#include "commands/command_table.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>

#include "commands/app.hpp"
#include "commands/chat.hpp"
#include "commands/conversations.hpp"
#include "commands/mcp.hpp"
#include "commands/mcp_access.hpp"
#include "commands/models.hpp"
#include "commands/profiles.hpp"
#include "commands/settings.hpp"
#include "commands/skill_files.hpp"
#include "commands/skills.hpp"
#include "commands/tasks.hpp"

namespace pavonix::commands {

namespace {

// Built once, on first use, as a function-local static; the transparent std::less<> lets
// has_command and invoke look names up by string_view without making a string.
const std::map<std::string, CommandFn, std::less<>>& table() {
  static const std::map<std::string, CommandFn, std::less<>> commands = {
      {"app_status", app_status},
      {"settings_get", settings_get},
      {"settings_update", settings_update},
      {"preferences_get", preferences_get},
      {"preferences_update", preferences_update},
      {"skill_list", skill_list},
      {"skill_get", skill_get},
      {"skill_create", skill_create},
      {"skill_update", skill_update},
      {"skill_delete", skill_delete},
      // Skills as files in the SKILL.md format.
      {"skill_import", skill_import},
      {"skill_export", skill_export},
      {"conversation_list", conversation_list},
      {"conversation_messages", conversation_messages},
      {"conversation_rename", conversation_rename},
      {"conversation_delete", conversation_delete},
      {"conversation_search", conversation_search},
      {"conversation_export", conversation_export},
      {"conversation_import", conversation_import},
      {"chat_send", chat_send},
      {"task_list", task_list},
      {"task_cancel", task_cancel},
      {"tool_approve", tool_approve},
      {"tool_permissions_list", tool_permissions_list},
      {"tool_permission_revoke", tool_permission_revoke},
      // The Settings view's checks of a service before its values are saved.
      {"models_list", models_list},
      {"connection_test", connection_test},
      // Provider profiles.
      {"profile_list", profile_list},
      {"profile_create", profile_create},
      {"profile_update", profile_update},
      {"profile_delete", profile_delete},
      {"profile_activate", profile_activate},
      // MCP servers: their configuration, state and tools.
      {"mcp_servers_get", mcp_servers_get},
      {"mcp_servers_set", mcp_servers_set},
      {"mcp_server_status", mcp_server_status},
      {"mcp_server_restart", mcp_server_restart},
      {"mcp_tools", mcp_tools},
      // Which MCP servers a chat reaches, and which MCP tools run unasked.
      {"conversation_mcp_servers", conversation_mcp_servers},
      {"conversation_mcp_servers_set", conversation_mcp_servers_set},
      {"mcp_tool_permissions_list", mcp_tool_permissions_list},
      {"mcp_tool_permission_revoke", mcp_tool_permission_revoke},
  };
  return commands;
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, const JsonValue& args, ChannelFactory& channels)
    : command_(command), channels_(channels) {
  // Arguments that are not an object hold no keys: each required one is then missing.
  if (auto obj = args.object("a map")) object_ = *obj;
}

// Every argument error goes through here: key "title" of "conversation_rename" with reason R reads
// "invalid args `title` for command `conversation_rename`: R".
Error CommandArgs::refusal(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason),
               ErrorKind::invalid_argument);
}

// Without an object of arguments, value stays empty and the key is reported missing, e.g. "invalid
// args `message` for command `chat_send`: command chat_send missing required key message"; with an
// object, the object's own lookup error is the reason.
Result<JsonValue> CommandArgs::required(std::string_view key) const {
  std::optional<JsonValue> value;
  if (object_) {
    auto found = object_->member(key);
    if (!found) return std::unexpected(refusal(key, found.error().message));
    value = *found;
  }
  if (!value) {
    return std::unexpected(
        refusal(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return *value;
}

// A present value that is not a string is refused with the reader's own reason under this key.
Result<std::string> CommandArgs::string(std::string_view key) const {
  auto value = PAVONIX_TRY(required(key));
  auto text = value.string();
  if (!text) return std::unexpected(refusal(key, text.error().message));
  return text;
}

// Unlike the required readers, arguments that are not an object give nullopt here rather than a
// refusal; a lookup error or a non-string value is still refused.
Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  if (!object_) return std::nullopt;
  auto found = object_->optional(key);
  if (!found) return std::unexpected(refusal(key, found.error().message));
  if (!*found) return std::nullopt;
  auto text = (*found)->string();
  if (!text) return std::unexpected(refusal(key, text.error().message));
  return *text;
}

// Reads like optional_string, but refuses a present value that is not a boolean.
Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  if (!object_) return std::nullopt;
  auto found = object_->optional(key);
  if (!found) return std::unexpected(refusal(key, found.error().message));
  if (!*found) return std::nullopt;
  auto flag = (*found)->boolean();
  if (!flag) return std::unexpected(refusal(key, flag.error().message));
  return *flag;
}

// The key is required; what it holds is left to the transport's factory, whose refusal keeps its
// reason under this key.
Result<std::shared_ptr<ai::EventChannel>> CommandArgs::channel(std::string_view key) const {
  auto value = PAVONIX_TRY(required(key));
  auto channel = channels_.open(value);
  if (!channel) return std::unexpected(refusal(key, channel.error().message));
  return channel;
}

// Answers the value unchecked, so each caller applies its own type and range rules, as read_limit
// and chat_send's `mcpServers` do.
Result<std::optional<JsonValue>> CommandArgs::optional_value(std::string_view key) const {
  if (!object_) return std::nullopt;
  auto found = object_->optional(key);
  if (!found) return std::unexpected(refusal(key, found.error().message));
  return *found;
}

bool has_command(std::string_view name) {
  return table().contains(name);
}

std::string unknown_command_message(std::string_view name) {
  return fmt::format("command {} not found", name);
}

// The CommandArgs temporary lives only until the handler returns, so a handler must not keep a
// reference to it. Exceptions derived from std::exception keep their what() text; any other thrown
// value gives only the command's name.
Result<OrderedJson> invoke(AppState& state, std::string_view name, const JsonValue& args,
                           ChannelFactory& channels) {
  auto it = table().find(name);
  if (it == table().end()) return fail(unknown_command_message(name), ErrorKind::not_found);
  try {
    return it->second(state, CommandArgs(name, args, channels));
  } catch (const std::exception& ex) {
    return fail(fmt::format("Command {} failed unexpectedly: {}", name, ex.what()));
  } catch (...) {
    return fail(fmt::format("Command {} failed unexpectedly", name));
  }
}

// An unknown name is answered as not found even when the argument text would not parse; a parse
// failure is invalid_argument with the parser's reason. doc stays alive through the nested call
// that uses its root.
Result<OrderedJson> invoke(AppState& state, std::string_view name, std::string_view args_json,
                           ChannelFactory& channels) {
  if (!has_command(name)) return fail(unknown_command_message(name), ErrorKind::not_found);
  auto doc = platform::JsonDocument::parse(args_json);
  if (!doc)
    return fail(fmt::format("invalid args for command `{}`: {}", name, doc.error().message),
                ErrorKind::invalid_argument);
  return invoke(state, name, doc->root(), channels);
}

}  // namespace pavonix::commands
