// MCP over a child process's standard streams: one JSON-RPC message a line on its stdin and
// stdout; what it writes to stderr goes to the log at debug level, and its last lines are kept
// for error texts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/connection.hpp"

namespace pavonix::mcp {

struct StdioLaunch {
  std::string server;   // its name, for the log
  std::string program;  // a path, found beforehand
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // "NAME=value" each
  std::optional<std::string> cwd;
  // Values never written to the log as they are (the server's secrets, should it print them).
  std::vector<std::string> redactions;
  // On close: after stdin is closed, and after SIGTERM.
  std::chrono::milliseconds exit_grace = std::chrono::seconds(2);
};

// The longest line a server may write to stdout; a longer one ends the connection.
inline constexpr std::size_t kMaxStdioLineBytes = std::size_t{64} << 20;
// How many of the server's last stderr lines are kept, each cut at this length.
inline constexpr std::size_t kStderrTailLines = 20;
inline constexpr std::size_t kStderrLineLength = 500;

// Starts the process; fails with the system's reason when it cannot be started.
Result<std::unique_ptr<Connection>> start_stdio(const StdioLaunch& launch);

}  // namespace pavonix::mcp
