// One running MCP server as a client sees it: opened (`server/discover`, else `initialize`), its
// tools listed page by page and listed again after it says they changed, its tools called.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "mcp/connection.hpp"
#include "mcp/hub.hpp"
#include "mcp/protocol_era.hpp"

namespace pavonix::mcp {

// At most this many pages of tools are read; a server that keeps sending cursors is faulty.
inline constexpr std::size_t kMaxToolPages = 1000;

class Session {
 public:
  struct OpenLimits {
    // The start limit, and when it passes.
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
    std::chrono::milliseconds discover_limit;
    std::stop_token stop = {};
  };

  // Opens the session on `connection`: the probe, then `initialize` when the server is older.
  // The error says why, in words that follow "could not start: ", with the server's last lines
  // on stderr.
  static Result<std::shared_ptr<Session>> open(std::unique_ptr<Connection> connection,
                                               const OpenLimits& limits);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Protocol& protocol() const { return protocol_; }
  const ServerIdentity& identity() const { return identity_; }
  Connection& connection() { return *connection_; }

  // Every tool, all pages; kept until the server says the list changed. The error says why in
  // words that follow "could not list its tools: ".
  Result<std::vector<McpTool>> tools(const RequestLimits& limits);
  // How many tools the last listing found.
  std::optional<std::size_t> tool_count() const;

  RequestResult call_tool(std::string_view name, const Json& arguments,
                          const RequestLimits& limits);

 private:
  explicit Session(std::unique_ptr<Connection> connection);
  Result<void> handshake(const OpenLimits& limits);
  Result<void> adopt_modern(DiscoverOutcome outcome);
  Result<void> adopt_legacy(const Json& initialize_result);
  void take_notification(const Incoming& message);

  std::unique_ptr<Connection> connection_;
  Protocol protocol_;
  ServerIdentity identity_;

  std::mutex tools_mutex_;  // one listing at a time
  std::optional<std::vector<McpTool>> tools_;
  std::atomic<bool> tools_changed_ = false;
  std::atomic<std::size_t> tool_count_ = 0;
  std::atomic<bool> listed_ = false;
};

// `text`, then the server's last lines on stderr, when it wrote any.
std::string with_stderr_tail(std::string text, const std::string& tail);

// A `tools/call` result as the model reads it; fails for a result that asks for more input.
Result<McpCallResult> read_call_result(const Json& result);

// A `tools/list` entry; nullopt for one without a name.
std::optional<McpTool> read_tool(const Json& entry);

}  // namespace pavonix::mcp
