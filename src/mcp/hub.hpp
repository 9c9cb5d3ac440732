// The MCP servers the user configured, as the rest of Pavonix uses them: their state, their
// tools, and calls of those tools. A server starts on its first use (never at start-up), within
// a start-up limit; a server that stopped is started again on its next use, at most three times
// a minute; every server is shut down when the hub is (stdin closed, SIGTERM after 2 s, SIGKILL
// after 2 s more, to its whole process group).
//
// Every operation is safe from any thread; calls on one server run side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/config.hpp"
#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::mcp {

using platform::Json;

enum class ServerState {
  stopped,   // configured, not running: it starts on its next use
  starting,  // its process or connection is being set up
  ready,     // it answers
  failed,    // its last start or its process failed; the next use tries again (see the hub)
  disabled,  // `disabled: true` in its configuration: never started
};

// "stopped", "starting", "ready", "failed", "disabled".
std::string_view state_name(ServerState state);

struct McpTool {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  Json input_schema;  // a JSON Schema object, as the server gave it
};

struct McpCallResult {
  // The content items joined by line feeds: text items as their text, others as a short
  // placeholder naming their type ("[image: image/png]"); the structured content as compact
  // JSON when no item holds text.
  std::string text;
  // The server said the tool failed (`isError`): the model should read "Error: " + text.
  bool is_error = false;
  std::optional<Json> structured;
};

// What the model is told: the text, or "Error: " and the text when the tool failed.
std::string model_text(const McpCallResult& result);

struct ServerStatus {
  std::string name;
  Transport transport = Transport::stdio;
  ServerState state = ServerState::stopped;
  std::optional<std::string> protocol_version;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::optional<std::size_t> tool_count;  // once the tools were listed
  // Why the server failed last, with the last lines it wrote to stderr.
  std::optional<std::string> last_error;
};

// Reads a secret that the configuration keeps in the credential store (see
// ServerConfig::secret_members) by its entry name; nullopt when there is none.
using SecretReader = std::function<Result<std::optional<std::string>>(const std::string& entry)>;

struct HubOptions {
  // A server not ready this long after its start fails to start.
  std::chrono::milliseconds start_limit = std::chrono::seconds(30);
  // How long a `server/discover` probe waits before the server is taken for an older one.
  std::chrono::milliseconds discover_limit = std::chrono::seconds(5);
  // Automatic starts after a failure or a crash, at most this many within `restart_window`.
  std::size_t restarts_per_window = 3;
  std::chrono::milliseconds restart_window = std::chrono::minutes(1);
  // Shutting down: after stdin is closed, then after SIGTERM.
  std::chrono::milliseconds exit_grace = std::chrono::seconds(2);
  // The user's login shell (its PATH is read once, on the first start of a stdio server);
  // empty takes $SHELL, else /bin/sh.
  std::string login_shell;
  std::chrono::milliseconds login_shell_limit = std::chrono::seconds(5);
  // Where secret members come from; without one, such a server cannot start.
  SecretReader secrets;
};

class McpHub {
 public:
  explicit McpHub(HubOptions options = {});
  // Shuts every server down, all at once.
  ~McpHub();
  McpHub(const McpHub&) = delete;
  McpHub& operator=(const McpHub&) = delete;

  // Takes a new configuration. Servers that are gone or whose configuration changed are shut
  // down (in the background: this does not wait), and start anew on their next use; calls under
  // way on them fail. The servers named in `renewed` count as changed even when they read the
  // same (their secrets, kept outside the configuration, changed).
  void configure(const McpConfig& config, const std::vector<std::string>& renewed = {});

  // Every configured server, in the configuration's order.
  std::vector<ServerStatus> status() const;
  // One server's status; not_found when no server has that name.
  Result<ServerStatus> status(std::string_view server) const;

  // The server's tools, listed (all pages) once and again after it says they changed. Starts
  // the server when it is not running. A stop on `stop` ends the wait.
  Result<std::vector<McpTool>> tools(std::string_view server, std::stop_token stop = {});

  // Calls one tool with `arguments` (a JSON object). Starts the server when needed. The call
  // fails when `timeout` passes (the server's configured `timeout` when nullopt) and, with
  // ErrorKind::cancelled, when a stop is requested on `stop`; either way the server is told the
  // call is cancelled. A tool that failed is a result with `is_error`, not an error: errors are
  // for what kept the call from running (the server could not start, refused the call, stopped
  // during it).
  Result<McpCallResult> call(std::string_view server, std::string_view tool, const Json& arguments,
                             std::stop_token stop = {},
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Shuts the server down and starts it again now (its restart budget starts afresh), and
  // answers its status afterwards.
  Result<ServerStatus> restart(std::string_view server);

  // Shuts every server down and waits until they are (the destructor does this too).
  void shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pavonix::mcp
