// MCP servers for tests: the scripted one (tests/support/mcp_scripted_server.mjs) and the real
// ones pinned in tests/mcp-peers, as configurations a hub takes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mcp/config.hpp"
#include "support/child_process.hpp"

namespace pavonix::test {

// A stdio server running the scripted server with `options` (see the script for them).
mcp::ServerConfig scripted_server(const std::string& name,
                                  const std::vector<std::string>& options = {});

// A stdio server running a program of tests/mcp-peers (`mcp-server-everything`, ...).
mcp::ServerConfig peer_server(const std::string& name, const std::string& program,
                              const std::vector<std::string>& args = {});

mcp::McpConfig config_of(std::vector<mcp::ServerConfig> servers);

// server-everything over Streamable HTTP on a free loopback port, for the test's lifetime.
class EverythingOverHttp {
 public:
  EverythingOverHttp();
  // Whether it listens (it had up to 20 s to start).
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// The lines of a file (the scripted server's --record), waiting up to `limit` for one that
// holds `needle`; empty when none came.
std::string wait_for_line(const std::filesystem::path& file, const std::string& needle,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace pavonix::test
