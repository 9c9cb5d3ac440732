// What MCP servers cost. Against @modelcontextprotocol/server-everything over stdio (pinned in
// tests/mcp-peers), with the official TypeScript SDK's client as the peer in the same run:
//   - first use: from the first use of a stopped server to its tools listed (process start,
//     handshake, tools/list), median of R rounds;
//   - a call: N calls of `echo`, one after another; median and worst;
// and the start-up of Pavonix itself (start_up: database, settings, skills, MCP configuration)
// with 10 configured servers, none started, against none: medians of R rounds and their ratio.
//
//   pavonix_mcp_bench [--calls N] [--rounds R] [--node-script bench/mcp_sdk_client.mjs]
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcp/hub.hpp"
#include "platform/credential_store.hpp"
#include "platform/json_reader.hpp"
#include "startup.hpp"
#include "storage/db.hpp"
#include "storage/mcp_server_repo.hpp"
#include "support/child_process.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pavonix;
using Clock = std::chrono::steady_clock;
using platform::Json;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "mcp bench: {}\n", why);
  std::exit(1);
}

double micros(Clock::duration span) {
  return std::chrono::duration<double, std::micro>(span).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

const std::string kEverything = std::string(PAVONIX_MCP_PEERS_BIN) + "/mcp-server-everything";

void first_use_and_calls(int calls, int rounds, const std::string& node_script) {
  // The login shell's PATH is read once per process, not per server: left out here (a plain
  // sh), since some profiles take seconds.
  mcp::HubOptions options;
  options.login_shell = "/bin/sh";
  std::vector<double> first_use;
  for (int round = 0; round < rounds; ++round) {
    mcp::McpHub hub(options);
    hub.configure(
        test::config_of({test::peer_server("everything", "mcp-server-everything", {"stdio"})}));
    const auto start = Clock::now();
    if (auto tools = hub.tools("everything"); !tools) die(tools.error().message);
    first_use.push_back(micros(Clock::now() - start) / 1000);
  }

  mcp::McpHub hub(options);
  hub.configure(
      test::config_of({test::peer_server("everything", "mcp-server-everything", {"stdio"})}));
  if (auto tools = hub.tools("everything"); !tools) die(tools.error().message);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto result = hub.call("everything", "echo", Json{{"message", fmt::format("call {}", i)}});
    times.push_back(micros(Clock::now() - start));
    if (!result) die(result.error().message);
  }
  const double ours_median = median(times);
  const double ours_worst = *std::ranges::max_element(times);

  auto peer =
      test::run_program({"/usr/bin/env", "node", node_script, kEverything, std::to_string(calls)});
  if (peer.exit_code != 0) die("the SDK client failed: " + peer.err);
  const Json sdk = Json::parse(peer.out, nullptr, false);
  if (!sdk.is_object()) die("the SDK client printed: " + peer.out);

  fmt::print(
      "first use to tools listed, median of {}: Pavonix {:.1f} ms, TypeScript SDK {:.1f} ms\n",
      rounds, median(first_use), sdk["firstUseMs"].get<double>());
  fmt::print(
      "echo over stdio, {} calls: Pavonix median {:.0f} us, worst {:.0f} us; "
      "TypeScript SDK median {:.0f} us, worst {:.0f} us; median ratio {:.2f}\n",
      calls, ours_median, ours_worst, sdk["medianUs"].get<double>(), sdk["worstUs"].get<double>(),
      ours_median / sdk["medianUs"].get<double>());
}

// Median time of start_up() on a data directory holding `servers` configured MCP servers.
double startup_median(int servers, int rounds) {
  test::TempDir dir;
  {
    auto db = storage::init_db(dir.path());
    if (!db) die(db.error().message);
    auto credentials = platform::make_file_credential_store(dir.path());
    Json config = {{"mcpServers", Json::object()}};
    for (int i = 0; i < servers; ++i) {
      config["mcpServers"][fmt::format("server{}", i)] = {
          {"command", kEverything}, {"args", {"stdio"}}, {"env", {{"API_KEY", "k-12345678"}}}};
    }
    auto read = mcp::read_config(platform::JsonDocument::from_value(config).root());
    if (!read) die(read.error().message);
    if (auto saved = storage::save_mcp_config(**db, *credentials, *read); !saved) {
      die(saved.error().message);
    }
  }
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto state = start_up(dir.path().string());
    times.push_back(micros(Clock::now() - start) / 1000);
    if (!state) die(state.error().message);
    if (!(*state)->mcp->status().empty() &&
        (*state)->mcp->status().front().state != mcp::ServerState::stopped) {
      die("a server started at start-up");
    }
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1000;
  int rounds = 10;
  std::string node_script = "bench/mcp_sdk_client.mjs";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--node-script") == 0) node_script = argv[i + 1];
  }
  spdlog::set_level(spdlog::level::warn);
  setenv("PAVONIX_CREDENTIAL_STORE", "file", 1);
  first_use_and_calls(calls, rounds, node_script);
  const double none = startup_median(0, rounds * 3);
  const double ten = startup_median(10, rounds * 3);
  fmt::print(
      "start-up, median of {}: no MCP servers {:.2f} ms, 10 configured (none started) "
      "{:.2f} ms; ratio {:.2f}\n",
      rounds * 3, none, ten, ten / none);
  return 0;
}
