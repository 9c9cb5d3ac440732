// The configuration of MCP servers, in the shape other clients import and export:
//
//   {"mcpServers": {NAME: {"command", "args", "env", "cwd"} | {"type", "url", "headers"}}}
//
// Rules (each refusal names the server and the member):
//   - NAME: 1 to 64 letters, digits, `_`, `-` or `.`;
//   - `type`: "stdio", or "http", "streamable-http", "streamableHttp", "streamable" (all
//     Streamable HTTP); "sse" (the old HTTP+SSE transport) is refused; without `type`, a
//     `command` makes it stdio and a `url` HTTP;
//   - stdio: `command` (a non-empty text), `args` (texts), `env` (texts), `cwd` (an absolute
//     path, or one starting with `~/`); HTTP: `url` (http or https), `headers` (texts);
//   - `timeout`: seconds a call may take, more than 0 and at most 86400 (60 when absent);
//   - `disabled`: true keeps the server from starting;
//   - other members are kept as they are (other clients' settings), and so is every other
//     member of the file beside `mcpServers`, which is not read.
// `${VAR}` (or `${VAR:-default}`) in `env` and `headers` values is replaced by the variable of
// Pavonix's environment when the server starts.
//
// Secrets: header and `env` values whose names look like secrets (see is_secret_name) are kept
// in the credential store, never in the database; shown, they are masked (see mask_secret).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::mcp {

using platform::OrderedJson;

enum class Transport { stdio, http };

// "stdio" or "http".
std::string_view transport_name(Transport transport);

inline constexpr std::chrono::seconds kDefaultCallTimeout{60};
inline constexpr std::chrono::seconds kLongestCallTimeout{86400};

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct ServerConfig {
  std::string name;
  Transport transport = Transport::stdio;
  // stdio
  std::string command;
  std::vector<std::string> args;
  NamedValues env;
  std::optional<std::string> cwd;
  // HTTP
  std::string url;
  NamedValues headers;

  std::chrono::milliseconds timeout = kDefaultCallTimeout;
  bool disabled = false;
  // The server's object as given (with every member, also those not read here), so that it is
  // stored and shown as the user wrote it (members sorted by name, like every JSON value read).
  platform::Json source = platform::Json::object();

  bool operator==(const ServerConfig&) const = default;
};

struct McpConfig {
  std::vector<ServerConfig> servers;  // sorted by name

  const ServerConfig* find(std::string_view name) const;
  bool operator==(const McpConfig&) const = default;
};

// Reads and checks a whole configuration, `{"mcpServers": {...}}`.
Result<McpConfig> read_config(const platform::JsonValue& root);
// The same for one server's object under `name`.
Result<ServerConfig> read_server(std::string_view name, const platform::JsonValue& value);
// The configuration as `{"mcpServers": {...}}`, each server as its `source` (secrets unmasked).
OrderedJson to_json(const McpConfig& config);

// Whether a header or variable of this name holds a secret: `Authorization`, or a name holding
// key, token, secret, password or credential (any case).
bool is_secret_name(std::string_view name);

// A member of a server that holds a secret, as "env.NAME" or "headers.NAME".
struct SecretMember {
  std::string group;  // "env" or "headers"
  std::string name;
  bool operator==(const SecretMember&) const = default;
};
std::vector<SecretMember> secret_members(const ServerConfig& server);
// The credential store's entry for one secret member of a server: "mcp/SERVER/env/NAME".
std::string secret_entry(std::string_view server, const SecretMember& member);

// What is shown for a stored secret: "••••" and its last 4 characters (only "••••" for one
// shorter than 8 characters).
std::string mask_secret(std::string_view secret);
// Whether a value is what mask_secret shows, that is a value sent back unchanged.
bool is_masked(std::string_view value);

// The value with each `${VAR}` (or `${VAR:-default}`) replaced; a variable that is not set (and
// has no default) fails with its name.
using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;
Result<std::string> expand_variables(std::string_view value, const VariableLookup& lookup);

}  // namespace pavonix::mcp
