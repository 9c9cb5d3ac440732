// Browser mode under connection load: how long a command waits for its answer while many other
// connections are open, and how much memory the server keeps after a 100 MB request body.
// `pavonix serve` runs as a child process (a fresh one per case), so that two builds can be
// compared with --program.
//
//   pavonix_serve_bench [--program PATH] [--commands N]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/connection_load.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::string_view kToken = "bench-token";
// A command with no answer after this long counts as never answered.
constexpr auto kAnswerDeadline = std::chrono::seconds(30);
constexpr std::uint64_t kLargeBody = 100ull * 1024 * 1024;

class ServeProcess {
 public:
  explicit ServeProcess(const std::string& program)
      : process_({program, "--data-dir", dir_.path().string(), "serve", "--port", "0", "--token",
                  std::string(kToken)},
                 {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"PAVONIX_LOG", "error"}}) {
    const std::string prefix = "Pavonix is serving on http://127.0.0.1:";
    while (auto line = process_.read_line()) {
      if (line->starts_with(prefix)) {
        port_ = std::stoi(line->substr(prefix.size()));
        break;
      }
    }
  }
  int port() const { return port_; }
  // A line of /proc/PID/status in kB ("VmRSS", "VmHWM").
  long status_kb(std::string_view key) const {
    std::ifstream status(fmt::format("/proc/{}/status", process_.pid()));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
        return std::stol(line.substr(key.size() + 1));
      }
    }
    return -1;
  }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// One command on a fresh connection: its time to the whole answer, or nothing when there was
// no good answer in time.
std::optional<double> timed_command(int port) {
  auto start = Clock::now();
  LoopbackSocket socket(port);
  if (!socket.send(invoke_request("settings_get", kToken))) return std::nullopt;
  if (!socket.read_to_close(kAnswerDeadline) || socket.status() != 200) return std::nullopt;
  return Millis(Clock::now() - start).count();
}

struct Latency {
  int answered = 0;
  double median_ms = 0;
  double max_ms = 0;
};

// Stops at the first command without an answer, and once a case has taken a minute: a server
// that answers slowly or not at all would otherwise take many deadlines.
Latency measure_commands(int port, int commands) {
  std::vector<double> times;
  auto until = Clock::now() + std::chrono::minutes(1);
  for (int i = 0; i < commands && Clock::now() < until; ++i) {
    auto took = timed_command(port);
    if (!took) break;
    times.push_back(*took);
  }
  Latency latency;
  latency.answered = static_cast<int>(times.size());
  if (times.empty()) return latency;
  std::sort(times.begin(), times.end());
  latency.median_ms = times[times.size() / 2];
  latency.max_ms = times.back();
  return latency;
}

struct LoadCase {
  const char* name;
  std::optional<LoadKind> kind;
  int connections;
};

void bench_latency(const std::string& program, int commands) {
  const LoadCase cases[] = {
      {"no other connections", std::nullopt, 0},
      {"500 idle connections", LoadKind::idle, 500},
      {"200 slow request heads", LoadKind::slow_heads, 200},
      {"80 event streams", LoadKind::event_streams, 80},
  };
  fmt::print("Command latency (settings_get on a fresh connection, {} commands per case)\n",
             commands);
  fmt::print("  {:<24} {:>9} {:>11} {:>11} {:>16}\n", "load", "answered", "median ms", "max ms",
             "median / unloaded");
  double unloaded = 0;
  for (const auto& c : cases) {
    ServeProcess server(program);
    if (server.port() == 0) {
      fmt::print("  {:<24} the server did not start\n", c.name);
      continue;
    }
    std::optional<ConnectionLoad> load;
    if (c.kind) load.emplace(*c.kind, server.port(), c.connections, kToken);
    auto latency = measure_commands(server.port(), commands);
    if (!c.kind) unloaded = latency.median_ms;
    std::string ratio = latency.answered > 0 && unloaded > 0
                            ? fmt::format("{:.1f}", latency.median_ms / unloaded)
                            : std::string("-");
    if (latency.answered == 0) {
      fmt::print("  {:<24} {:>4}/{:<4} no answer within {} s\n", c.name, 0, commands,
                 kAnswerDeadline.count());
    } else {
      fmt::print("  {:<24} {:>4}/{:<4} {:>11.2f} {:>11.2f} {:>16}\n", c.name, latency.answered,
                 commands, latency.median_ms, latency.max_ms, ratio);
    }
  }
}

void bench_large_body(const std::string& program) {
  ServeProcess server(program);
  if (server.port() == 0) {
    fmt::print("The server did not start\n");
    return;
  }
  const long before = server.status_kb("VmRSS");
  LoopbackSocket socket(server.port());
  socket.send(fmt::format(
      "POST /api/invoke/settings_get HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      kToken, kLargeBody));
  const std::string piece(1024 * 1024, ' ');
  std::uint64_t sent = 0;
  while (sent < kLargeBody && socket.send(piece)) sent += piece.size();
  socket.read_to_close(kAnswerDeadline);
  // Give the server a moment to let go of whatever it held for the request.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = server.status_kb("VmRSS");
  const long peak = server.status_kb("VmHWM");
  fmt::print("\nA 100 MB request body (Content-Length announced, then sent)\n");
  fmt::print("  status {}, {} MB of the body accepted by the socket\n", socket.status(),
             sent / (1024 * 1024));
  fmt::print("  resident before {:.1f} MB, after {:.1f} MB, peak {:.1f} MB\n", before / 1024.0,
             after / 1024.0, peak / 1024.0);
}

}  // namespace
}  // namespace pavonix::test

int main(int argc, char** argv) {
  std::string program = PAVONIX_PROGRAM;
  int commands = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--program") == 0) {
      program = argv[i + 1];
    } else if (std::strcmp(argv[i], "--commands") == 0) {
      commands = std::max(1, std::atoi(argv[i + 1]));
    } else {
      fmt::print(stderr, "usage: {} [--program PATH] [--commands N]\n", argv[0]);
      return 2;
    }
  }
  fmt::print("Browser mode of {}\n\n", program);
  pavonix::test::bench_latency(program, commands);
  pavonix::test::bench_large_body(program);
  return 0;
}
