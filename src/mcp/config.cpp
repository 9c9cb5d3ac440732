/*
 * Reads and checks MCP server configuration JSON into ServerConfig records, and provides helpers
 * for secret values and variable expansion. read_config walks the mcpServers object and calls
 * read_server for each name. read_server checks the name, chooses a transport with read_type and
 * refuses the other transport's members. It then reads that transport's members, the timeout and
 * the disabled flag. Every refusal is built by refusal, directly or through within, so its message
 * names the server and the member. The server's raw object is kept in source, and to_json writes
 * that object back rather than the fields parsed from it.
 */
#include "mcp/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "platform/curl_support.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace pavonix::mcp {

using platform::Json;
using platform::JsonObject;
using platform::JsonValue;

namespace {

// Server names longer than this many bytes are refused.
constexpr std::size_t kMaxNameLength = 64;
// Four U+2022 bullets; in UTF-8 each one takes 3 bytes, so kMask.size() is 12.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
// A secret of 8 or more characters is shown as the mask followed by its last 4 characters; a
// shorter one is shown as the mask alone.
constexpr std::size_t kMaskedTail = 4;
constexpr std::size_t kShortestShownSecret = 8;

// Members that belong to one transport only.
constexpr std::array<std::string_view, 4> kStdioMembers = {"command", "args", "env", "cwd"};
// The comparisons are exact and case-sensitive, so "URL" is not treated as an HTTP member.
constexpr std::array<std::string_view, 2> kHttpMembers = {"url", "headers"};

// With an empty member the text reads "MCP server `x`: reason"; otherwise the member is named
// after the server. The kind is always invalid_argument.
Error refusal(std::string_view server, std::string_view member, std::string_view reason) {
  if (member.empty()) {
    return Error(fmt::format("MCP server `{}`: {}", server, reason), ErrorKind::invalid_argument);
  }
  return Error(fmt::format("MCP server `{}`, `{}`: {}", server, member, reason),
               ErrorKind::invalid_argument);
}

// The reader's own error under the server's and the member's name.
template <class T>
Result<T> within(std::string_view server, std::string_view member, Result<T> read) {
  // Only the message survives, so the reader's own error kind is replaced by invalid_argument.
  if (!read) return std::unexpected(refusal(server, member, read.error().message));
  return read;
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// For example "my.server-1" passes, while "my server" (it holds a space) and "" both fail.
bool is_valid_server_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         std::ranges::all_of(name, is_name_character);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<Transport> read_type(std::string_view server, const std::optional<std::string>& type,
                            bool has_command, bool has_url) {
  // The caller's flags treat a null member as absent. With no type, having both members is
  // refused, a command gives stdio, a url gives HTTP, and having neither is refused.
  if (!type) {
    if (has_command && has_url) {
      return std::unexpected(
          refusal(server, "",
                  "give either `command` (a program to start) or `url` (a server to reach), "
                  "not both"));
    }
    if (has_command) return Transport::stdio;
    if (has_url) return Transport::http;
    return std::unexpected(refusal(server, "", "missing field `command` or `url`"));
  }
  // The type text is compared exactly, so "HTTP" or "Stdio" falls through to the unknown-transport
  // refusal.
  if (*type == "stdio") return Transport::stdio;
  if (*type == "http" || *type == "streamable-http" || *type == "streamableHttp" ||
      *type == "streamable") {
    return Transport::http;
  }
  // "sse" is refused with its own message pointing to the Streamable HTTP address.
  if (*type == "sse") {
    return std::unexpected(
        refusal(server, "type",
                "\"sse\" is the old HTTP+SSE transport, which Pavonix does not support: use the "
                "server's Streamable HTTP address with \"type\": \"http\""));
  }
  return std::unexpected(
      refusal(server, "type",
              fmt::format("unknown transport \"{}\": use \"stdio\" or \"http\" (also written "
                          "\"streamable-http\", \"streamableHttp\" or \"streamable\")",
                          *type)));
}

// The members of the other transport, which a server of this one must not have.
Result<void> refuse_foreign_members(std::string_view server, const Json& object,
                                    Transport transport) {
  // A member set to null counts as absent, so "url": null is accepted on a stdio server. Only the
  // first offending member, in array order, is reported.
  const auto foreign = [&](auto& members, std::string_view what) -> Result<void> {
    for (std::string_view member : members) {
      if (object.contains(member) && !object[std::string(member)].is_null()) {
        return std::unexpected(
            refusal(server, member, fmt::format("{} has no `{}`", what, member)));
      }
    }
    return {};
  };
  if (transport == Transport::stdio) return foreign(kHttpMembers, "a stdio server");
  return foreign(kStdioMembers, "an HTTP server");
}

// An absent args gives an empty list. Each item must be text, and a failure names its index, for
// example args[2].
Result<std::vector<std::string>> read_args(std::string_view server, const JsonObject& object) {
  auto value = PAVONIX_TRY(within(server, "args", object.optional("args")));
  std::vector<std::string> args;
  if (!value) return args;
  auto items = PAVONIX_TRY(within(server, "args", value->array()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = items[i].string();
    const std::string member = fmt::format("args[{}]", i);
    args.push_back(PAVONIX_TRY(within(server, member, std::move(text))));
    // This check runs after the push; on failure the whole result is dropped, so the partial
    // vector is never seen.
    if (args.back().find('\0') != std::string::npos) {
      return std::unexpected(refusal(server, member, "holds a NUL character"));
    }
  }
  return args;
}

// `env` or `headers`: an object of texts, each name checked by `valid_name` and each value by
// `valid_value`.
template <class NameCheck, class ValueCheck>
Result<NamedValues> read_named_values(std::string_view server, const JsonObject& object,
                                      std::string_view group, NameCheck&& valid_name,
                                      std::string_view name_rule, ValueCheck&& valid_value,
                                      std::string_view value_rule) {
  // An absent group gives an empty list.
  auto value = PAVONIX_TRY(within(server, group, object.optional(group)));
  NamedValues values;
  if (!value) return values;
  auto members = PAVONIX_TRY(within(server, group, value->object("an object of texts")));
  // Names come from the raw object's items and each value is then fetched by name. The first bad
  // name or value stops the read, and the refusal names it as group.name, for example env.TOKEN.
  for (const auto& [name, ignored] : value->json().items()) {
    const std::string member = fmt::format("{}.{}", group, name);
    if (!valid_name(name)) return std::unexpected(refusal(server, member, name_rule));
    auto item = PAVONIX_TRY(within(server, member, members.required(name)));
    auto text = PAVONIX_TRY(within(server, member, item.string()));
    if (!valid_value(text)) return std::unexpected(refusal(server, member, value_rule));
    values.emplace_back(name, std::move(text));
  }
  return values;
}

// For example "PATH" passes, while "A=B" and "" are refused.
bool is_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool has_no_nul(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

Result<std::chrono::milliseconds> read_timeout(std::string_view server, const Json& object) {
  // This reads the raw Json, so a missing timeout and a null one both give the 60-second default.
  auto found = object.find("timeout");
  if (found == object.end() || found->is_null()) return kDefaultCallTimeout;
  if (!found->is_number()) {
    return std::unexpected(
        refusal(server, "timeout", platform::invalid_type(*found, "a number of seconds").message));
  }
  // Integers are accepted as well and read as doubles. The value must be finite, above 0 and at
  // most 86400.
  const double seconds = found->get<double>();
  if (!std::isfinite(seconds) || seconds <= 0 ||
      seconds > static_cast<double>(kLongestCallTimeout.count())) {
    return std::unexpected(refusal(
        server, "timeout",
        fmt::format("must be more than 0 and at most {} seconds", kLongestCallTimeout.count())));
  }
  // Seconds are rounded to whole milliseconds; 1.5 becomes 1500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

Result<void> read_stdio(ServerConfig& config, const JsonObject& object) {
  const std::string& server = config.name;
  // command is required and must be text; a value that is empty after trimming whitespace, or that
  // holds a NUL, is refused after that.
  config.command = PAVONIX_TRY(within(server, "command", object.required_string("command")));
  if (platform::trim_whitespace(config.command).empty()) {
    return std::unexpected(refusal(server, "command", "must not be empty"));
  }
  if (!has_no_nul(config.command)) {
    return std::unexpected(refusal(server, "command", "holds a NUL character"));
  }
  config.args = PAVONIX_TRY(read_args(server, object));
  config.env = PAVONIX_TRY(read_named_values(server, object, "env", is_variable_name,
                                             "a variable's name must not be empty nor hold `=`",
                                             has_no_nul, "holds a NUL character"));
  config.cwd = PAVONIX_TRY(within(server, "cwd", object.optional_string("cwd")));
  // Three forms are accepted: a path starting with "/", one starting with "~/", or exactly "~". A
  // relative path such as "proj" is refused.
  if (config.cwd && !config.cwd->starts_with('/') && !config.cwd->starts_with("~/") &&
      *config.cwd != "~") {
    return std::unexpected(
        refusal(server, "cwd", "must be an absolute path (or one that starts with `~/`)"));
  }
  return {};
}

Result<void> read_http(ServerConfig& config, const JsonObject& object) {
  const std::string& server = config.name;
  config.url = PAVONIX_TRY(within(server, "url", object.required_string("url")));
  // Any url that split_http_url cannot parse is refused here.
  if (!platform::split_http_url(config.url)) {
    return std::unexpected(refusal(server, "url", "must be an http or https URL"));
  }
  config.headers = PAVONIX_TRY(read_named_values(
      server, object, "headers", platform::is_header_name,
      "is not a valid header name (letters, digits and !#$%&'*+-.^_`|~ only)",
      platform::is_header_value, "must not hold control characters such as line breaks"));
  return {};
}

// The start of the last `count` characters of UTF-8 text.
std::size_t start_of_last_characters(std::string_view text, std::size_t count) {
  // Walks backwards and counts only bytes that start a character. For "ab€" (5 bytes) with a count
  // of 1, positions 4 and 3 are continuation bytes and position 2 starts the €, so it returns 2.
  // When there are fewer characters than the count, it returns 0.
  std::size_t position = text.size();
  while (count > 0 && position > 0) {
    --position;
    // Continuation bytes (10xxxxxx) belong to the character that starts before them.
    if ((static_cast<unsigned char>(text[position]) & 0xC0) != 0x80) --count;
  }
  return position;
}

// Counts only the bytes that are not continuation bytes, so each UTF-8 character counts once;
// kMask gives 4, not 12.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool starts_variable_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A variable name starts with a letter or "_", and digits may follow after that.
bool continues_variable_name(char c) {
  return starts_variable_name(c) || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view transport_name(Transport transport) {
  // Every transport other than stdio is named "http".
  return transport == Transport::stdio ? "stdio" : "http";
}

const ServerConfig* McpConfig::find(std::string_view name) const {
  // Finds the server by an exact name match and returns a pointer into servers, or nullptr when no
  // server has that name.
  auto found = std::ranges::find(servers, name, &ServerConfig::name);
  return found == servers.end() ? nullptr : &*found;
}

Result<ServerConfig> read_server(std::string_view name, const JsonValue& value) {
  if (!is_valid_server_name(name)) {
    return std::unexpected(refusal(name, "", "a name is 1 to 64 letters, digits, `_`, `-` or `.`"));
  }
  // The value must be a JSON object; otherwise the refusal names only the server.
  auto object = PAVONIX_TRY(within(name, "", value.object("an object")));
  ServerConfig config;
  config.name = std::string(name);
  // source keeps every member, including those not read here, so that to_json can give them back
  // as written.
  config.source = value.json();
  const Json& raw = value.json();
  const auto present = [&](const char* member) {
    return raw.contains(member) && !raw[member].is_null();
  };
  // The transport is settled and foreign members are refused before any transport-specific member
  // is read, so a stdio server with a url is refused for the url and not for some other member.
  auto type = PAVONIX_TRY(within(name, "type", object.optional_string("type")));
  config.transport = PAVONIX_TRY(read_type(name, type, present("command"), present("url")));
  PAVONIX_TRY(refuse_foreign_members(name, raw, config.transport));
  if (config.transport == Transport::stdio) {
    PAVONIX_TRY(read_stdio(config, object));
  } else {
    PAVONIX_TRY(read_http(config, object));
  }
  // The timeout and disabled flag are read for both transports.
  config.timeout = PAVONIX_TRY(read_timeout(name, raw));
  auto disabled = PAVONIX_TRY(within(name, "disabled", object.optional("disabled")));
  // When present, disabled must be a boolean; when absent it stays false.
  if (disabled) config.disabled = PAVONIX_TRY(within(name, "disabled", disabled->boolean()));
  return config;
}

Result<McpConfig> read_config(const JsonValue& root) {
  // Errors at this level get the kind invalid_argument, and those below mcpServers are prefixed
  // with "`mcpServers`:".
  auto object = root.object("an object such as {\"mcpServers\": {...}}");
  if (!object) return std::unexpected(Error(object.error().message, ErrorKind::invalid_argument));
  auto servers = object->required("mcpServers");
  if (!servers) return std::unexpected(Error(servers.error().message, ErrorKind::invalid_argument));
  auto by_name = servers->object("an object of servers by name");
  if (!by_name) {
    return std::unexpected(Error(fmt::format("`mcpServers`: {}", by_name.error().message),
                                 ErrorKind::invalid_argument));
  }
  McpConfig config;
  // Servers are read in the order the JSON object yields their names, and the first server that
  // fails stops the whole read.
  for (const auto& [name, ignored] : servers->json().items()) {
    auto value = by_name->required(name);
    if (!value) {
      return std::unexpected(Error(fmt::format("`mcpServers`: {}", value.error().message),
                                   ErrorKind::invalid_argument));
    }
    config.servers.push_back(PAVONIX_TRY(read_server(name, *value)));
  }
  return config;
}

OrderedJson to_json(const McpConfig& config) {
  OrderedJson servers = OrderedJson::object();
  // Each server is written back as its source, so members not read here return as given, and the
  // parsed fields are not consulted.
  for (const auto& server : config.servers) servers[server.name] = server.source;
  return OrderedJson{{"mcpServers", std::move(servers)}};
}

bool is_secret_name(std::string_view name) {
  const std::string folded = lower(name);
  // The name is matched case-insensitively by substring, so "X-Api-Key" matches through "key" and
  // "Authorization" matches through "authorization".
  return std::ranges::any_of(
             std::array<std::string_view, 5>{"authorization", "key", "token", "secret", "password"},
             [&](std::string_view word) { return folded.find(word) != std::string::npos; }) ||
         folded.find("credential") != std::string::npos;
}

std::vector<SecretMember> secret_members(const ServerConfig& server) {
  std::vector<SecretMember> members;
  // The env members come first and the header members after them, each group in its stored order.
  for (const auto& [name, value] : server.env) {
    if (is_secret_name(name)) members.push_back({"env", name});
  }
  for (const auto& [name, value] : server.headers) {
    if (is_secret_name(name)) members.push_back({"headers", name});
  }
  return members;
}

std::string secret_entry(std::string_view server, const SecretMember& member) {
  // For example server "gh" with header Authorization gives "mcp/gh/headers/Authorization".
  return fmt::format("mcp/{}/{}/{}", server, member.group, member.name);
}

std::string mask_secret(std::string_view secret) {
  // Characters are counted, not bytes: "abcdefgh" becomes "••••efgh", and "abcdefg" (7 characters)
  // becomes "••••".
  if (character_count(secret) < kShortestShownSecret) return std::string(kMask);
  return std::string(kMask) +
         std::string(secret.substr(start_of_last_characters(secret, kMaskedTail)));
}

bool is_masked(std::string_view value) {
  // kMask.size() is in bytes, which matches starts_with, so the tail after the mask starts right
  // after the last bullet. Both "••••" and "••••efgh" count as masked.
  return value.starts_with(kMask) && character_count(value.substr(kMask.size())) <= kMaskedTail;
}

Result<std::string> expand_variables(std::string_view value, const VariableLookup& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    // i always points just past the text already copied or replaced.
    const std::size_t start = value.find("${", i);
    if (start == std::string_view::npos) break;
    // The closing brace is the first "}" after the "${".
    const std::size_t end = value.find('}', start + 2);
    std::string_view inside = end == std::string_view::npos
                                  ? std::string_view()
                                  : value.substr(start + 2, end - start - 2);
    // The name is the text before the first ":-" and the default is the text after it;
    // "HOST:-localhost" gives the name HOST and the default "localhost".
    const std::size_t split = inside.find(":-");
    const std::string_view name = inside.substr(0, split);
    const bool well_formed = !name.empty() && starts_variable_name(name.front()) &&
                             std::ranges::all_of(name, continues_variable_name);
    // With no closing brace or a bad name, such as "${1X}" or "${}", the "${" is copied as written
    // and the search resumes right after it.
    if (end == std::string_view::npos || !well_formed) {
      // Not a reference: kept as written.
      out.append(value.substr(i, start + 2 - i));
      i = start + 2;
      continue;
    }
    out.append(value.substr(i, start - i));
    auto found = lookup(std::string(name));
    // As in the shell, the default stands in for an empty variable too.
    if (found && found->empty() && split != std::string_view::npos) found.reset();
    if (found) {
      out += *found;
    } else if (split != std::string_view::npos) {
      out.append(inside.substr(split + 2));
    } else {
      // The doubled braces in the format give the text "${NAME}" in the message.
      return fail(fmt::format("${{{}}} is not set in Pavonix's environment", name),
                  ErrorKind::invalid_argument);
    }
    i = end + 1;
  }
  out.append(value.substr(std::min(i, value.size())));
  return out;
}

}  // namespace pavonix::mcp
