// Browser mode under connection load: how long a command waits for its answer while many other
// connections are open, and how much memory the server keeps after 100 MB request bodies.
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
  double first_ms = 0;  // the one that waits behind the load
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
  latency.first_ms = times.front();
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
  fmt::print("  {:<24} {:>5} {:>9} {:>10} {:>10} {:>10} {:>18}\n", "load", "open", "answered",
             "first ms", "median ms", "max ms", "median / unloaded");
  double unloaded = 0;
  for (const auto& c : cases) {
    ServeProcess server(program);
    if (server.port() == 0) {
      fmt::print("  {:<24} the server did not start\n", c.name);
      continue;
    }
    // One command first, untimed, so that start-up work (the database, the pool's threads) is
    // not counted as waiting behind the load.
    timed_command(server.port());
    std::optional<ConnectionLoad> load;
    if (c.kind) load.emplace(*c.kind, server.port(), c.connections, kToken);
    auto latency = measure_commands(server.port(), commands);
    if (!c.kind) unloaded = latency.median_ms;
    std::string ratio = latency.answered > 0 && unloaded > 0
                            ? fmt::format("{:.1f}", latency.median_ms / unloaded)
                            : std::string("-");
    const int open = load ? load->connected() : 0;
    if (latency.answered == 0) {
      fmt::print("  {:<24} {:>5} {:>4}/{:<4} no answer within {} s\n", c.name, open, 0, commands,
                 kAnswerDeadline.count());
    } else {
      fmt::print("  {:<24} {:>5} {:>4}/{:<4} {:>10.2f} {:>10.2f} {:>10.2f} {:>18}\n", c.name, open,
                 latency.answered, commands, latency.first_ms, latency.median_ms, latency.max_ms,
                 ratio);
    }
    std::fflush(stdout);
  }
}

struct BodyResult {
  int status = 0;
  std::uint64_t sent = 0;  // what the socket took before the server closed it
};

// 100 MB of arguments in 1 MB pieces: announced by Content-Length, or as chunks.
BodyResult send_large_body(int port, bool chunked) {
  LoopbackSocket socket(port);
  socket.send(fmt::format(
      "POST /api/invoke/settings_get HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\n{}\r\nConnection: close\r\n\r\n",
      kToken,
      chunked ? std::string("Transfer-Encoding: chunked")
              : fmt::format("Content-Length: {}", kLargeBody)));
  const std::string spaces(1024 * 1024, ' ');
  const std::string piece = chunked ? fmt::format("{:x}\r\n{}\r\n", spaces.size(), spaces) : spaces;
  BodyResult result;
  while (result.sent < kLargeBody && socket.send(piece)) result.sent += spaces.size();
  if (chunked && result.sent == kLargeBody) socket.send("0\r\n\r\n");
  socket.read_to_close(kAnswerDeadline);
  result.status = socket.status();
  return result;
}

void bench_large_bodies(const std::string& program) {
  ServeProcess server(program);
  if (server.port() == 0) {
    fmt::print("The server did not start\n");
    return;
  }
  fmt::print("\nResident memory around 100 MB request bodies (one server, one after the other)\n");
  fmt::print("  {:<28} {:>7} {:>10} {:>13} {:>9}\n", "", "status", "sent MB", "resident MB",
             "peak MB");
  auto report = [&](std::string_view what, const BodyResult* body) {
    fmt::print("  {:<28} {:>7} {:>10} {:>13.1f} {:>9.1f}\n", what,
               body ? std::to_string(body->status) : "",
               body ? std::to_string(body->sent >> 20) : "", server.status_kb("VmRSS") / 1024.0,
               server.status_kb("VmHWM") / 1024.0);
    std::fflush(stdout);
  };
  report("before", nullptr);
  for (bool chunked : {false, true}) {
    auto body = send_large_body(server.port(), chunked);
    // A moment for the server to let go of what it held for the request.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report(chunked ? "after a chunked body" : "after an announced body", &body);
  }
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
  pavonix::test::bench_large_bodies(program);
  return 0;
}
