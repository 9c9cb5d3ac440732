/*
 * Builds MCP server configurations for tests and runs one server over HTTP. `stdio_server` fills a
 * stdio configuration whose `source` repeats the command and arguments. `scripted_server` runs the
 * scripted server under node, and `peer_server` runs a program from the peers directory.
 * EverythingOverHttp takes a free port, starts the child with PORT set to it, and polls by
 * connecting until the child accepts. `wait_for_line` rereads a file until a line matches.
 */
#include "support/mcp_servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_socket.hpp"

namespace pavonix::test {

namespace {

mcp::ServerConfig stdio_server(const std::string& name, const std::string& command,
                               const std::vector<std::string>& args) {
  mcp::ServerConfig config;
  config.name = name;
  config.transport = mcp::Transport::stdio;
  config.command = command;
  config.args = args;
  config.source = {{"command", command}, {"args", args}};
  return config;
}

// A loopback port that was free a moment ago.
int free_port() {
  // Binding port 0 lets the kernel pick a port, which getsockname reads back; the socket is closed
  // before returning, so the child can bind that port afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

mcp::ServerConfig scripted_server(const std::string& name,
                                  const std::vector<std::string>& options) {
  // The script path is node's first argument, and the caller's options follow it in order.
  std::vector<std::string> args = {PAVONIX_MCP_SCRIPTED_SERVER};
  args.insert(args.end(), options.begin(), options.end());
  return stdio_server(name, "node", args);
}

mcp::ServerConfig peer_server(const std::string& name, const std::string& program,
                              const std::vector<std::string>& args) {
  // `program` is taken as a file name inside the peers directory.
  return stdio_server(name, std::string(PAVONIX_MCP_PEERS_BIN) + "/" + program, args);
}

mcp::McpConfig config_of(std::vector<mcp::ServerConfig> servers) {
  return mcp::McpConfig{std::move(servers)};
}

EverythingOverHttp::EverythingOverHttp() : port_(free_port()) {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(PAVONIX_MCP_PEERS_BIN) + "/mcp-server-everything",
                               "streamableHttp"},
      std::map<std::string, std::optional<std::string>>{{"PORT", std::to_string(port_)}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each attempt opens and closes a connection, with 50 ms between tries, so 20 s allow roughly
  // 400 tries; `ready_` stays false if none succeeds.
  while (!ready_ && std::chrono::steady_clock::now() < until) {
    ready_ = LoopbackSocket(port_).connected();
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string wait_for_line(const std::filesystem::path& file, const std::string& needle,
                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The file is opened anew each round and read from its start, so lines another process
    // appended since the last round are seen.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) return line;
    }
    // The deadline is checked only after a full scan, so a line that is present when time runs out
    // is still found.
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pavonix::test
