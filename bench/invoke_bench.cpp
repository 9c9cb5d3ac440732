// Whole processes: one loopback server streams the same answer of N chunks, and two programs
// read it from start to exit, in the same run:
//   - `pavonix invoke chat_send`, which prints the result line and then each event of the turn
//     as one JSON line (start-up, the turn's storage and the exit included);
//   - Node running the official OpenAI SDK (bench/stream_sdk.mjs --print), which prints each
//     chunk's delta as one JSON line.
// Standard output of each is a pipe that this program drains, and every line is counted, so a
// program that drops lines fails the run. Each program runs several rounds; the table shows the
// median of each. Figures are compared as ratios, because absolute times on shared machines say
// little.
//
//   pavonix_invoke_bench [--chunks N] [--rounds R] [--node-script PATH] [--program PATH]
//                        [--only pavonix]
//
// `--program` times another build of pavonix (an older one, to compare); `--only pavonix` runs
// Pavonix alone, for profiling.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.hpp"
#include "support/child_process.hpp"
#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using pavonix::platform::Json;
using pavonix::test::ChildProcess;
using pavonix::test::FakeModelService;
using pavonix::test::Finished;
using pavonix::test::ScriptedResponse;
using pavonix::test::TempDir;

constexpr std::string_view kChunk = R"({"choices":[{"delta":{"content":"tok "}}]})";
constexpr std::size_t kNetworkPiece = 16 * 1024;
constexpr const char* kModel = "bench-model";
constexpr std::string_view kTokenLine = R"({"event":"token","data":{"text":"tok "}})";

struct Measure {
  std::size_t chunks = 0;
  double wall = 0;  // seconds, from start to exit
  double cpu = 0;   // seconds, user and system
  double rate() const { return wall > 0 ? static_cast<double>(chunks) / wall : 0; }
  double cpu_per_chunk() const { return chunks > 0 ? cpu / static_cast<double>(chunks) : 0; }
};

double cpu_seconds_of_children() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timed {
  Finished finished;
  double wall = 0;
  double cpu = 0;
};

// Runs a program to its end with its output drained; its CPU time is what the finished children
// of this process gained meanwhile (one child at a time runs here).
Timed run_timed(const std::vector<std::string>& argv,
                const std::map<std::string, std::optional<std::string>>& env) {
  const double cpu_start = cpu_seconds_of_children();
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child(argv, env);
  Timed timed;
  timed.finished = child.wait();
  timed.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timed.cpu = cpu_seconds_of_children() - cpu_start;
  return timed;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string_view::npos; at = lf + 1) {
    lines.push_back(text.substr(at, lf - at));
  }
  return lines;
}

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

const std::map<std::string, std::optional<std::string>> kPavonixEnv = {
    {"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}};

bool configure(const std::string& program, const TempDir& dir, const std::string& base_url) {
  const Json settings{
      {"settings", {{"apiBase", base_url}, {"apiKey", "bench"}, {"model", kModel}}}};
  auto saved = pavonix::test::run_program(
      {program, "--data-dir", dir.path().string(), "invoke", "settings_update", settings.dump()},
      kPavonixEnv);
  if (saved.exit_code != 0) fmt::print(stderr, "settings_update failed: {}\n", saved.err);
  return saved.exit_code == 0;
}

// The result line, one token line per chunk, then `done`: nothing lost, nothing reordered.
bool complete_turn(std::string_view out, std::size_t chunks) {
  const auto lines = lines_of(out);
  if (lines.size() != chunks + 2 || !lines.front().starts_with(R"({"conversationId")") ||
      lines.back() != R"({"event":"done"})") {
    return false;
  }
  return std::all_of(lines.begin() + 1, lines.end() - 1,
                     [](std::string_view line) { return line == kTokenLine; });
}

std::optional<Measure> run_pavonix(const std::string& program, const TempDir& dir,
                                   std::size_t chunks) {
  auto run = run_timed({program, "--data-dir", dir.path().string(), "invoke", "chat_send",
                        R"({"message":"Stream, please."})"},
                       kPavonixEnv);
  if (run.finished.exit_code != 0 || !complete_turn(run.finished.out, chunks)) {
    fmt::print(stderr, "Pavonix failed (exit {}, {} lines): {}\n", run.finished.exit_code,
               lines_of(run.finished.out).size(), run.finished.err);
    return std::nullopt;
  }
  return Measure{chunks, run.wall, run.cpu};
}

std::optional<Measure> run_sdk(const std::string& node, const std::string& node_script,
                               const std::string& base_url, std::size_t chunks) {
  auto run = run_timed({node, node_script, base_url, kModel, "--print"}, {});
  const auto lines = lines_of(run.finished.out);
  if (run.finished.exit_code != 0 || lines.size() != chunks ||
      lines.front() != R"({"content":"tok "})") {
    fmt::print(stderr, "OpenAI SDK failed (exit {}, {} lines): {}\n", run.finished.exit_code,
               lines.size(), run.finished.err);
    return std::nullopt;
  }
  return Measure{chunks, run.wall, run.cpu};
}

Measure median(std::vector<Measure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.rate() < b.rate(); });
  return runs[runs.size() / 2];
}

void print_row(std::string_view name, const Measure& m) {
  fmt::print("{:<34} {:>12.0f} {:>9.3f} {:>9.3f} {:>13.3f}\n", name, m.rate(), m.wall, m.cpu,
             m.cpu_per_chunk() * 1e6);
}

void print_header() {
  fmt::print("{:<34} {:>12} {:>9} {:>9} {:>13}\n", "process", "chunks/s", "wall s", "CPU s",
             "CPU us/chunk");
}

int usage() {
  fmt::print(stderr,
             "usage: pavonix_invoke_bench [--chunks N] [--rounds R] [--node-script PATH] "
             "[--program PATH] [--only pavonix]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t chunks = 200000;
  int rounds = 5;
  std::string node_script = "bench/stream_sdk.mjs";
  std::string program = PAVONIX_PROGRAM;
  bool only_pavonix = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--chunks" && i + 1 < argc) {
      chunks = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--node-script" && i + 1 < argc) {
      node_script = argv[++i];
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--only" && i + 1 < argc && std::string_view(argv[i + 1]) == "pavonix") {
      only_pavonix = true;
      ++i;
    } else {
      return usage();
    }
  }
  const auto node = find_on_path("node");
  if (!only_pavonix && !node) {
    fmt::print(stderr, "node is not on PATH\n");
    return 1;
  }

  std::vector<std::string> payloads(chunks, std::string(kChunk));
  auto response = ScriptedResponse::sse(payloads);
  response.cut_every(kNetworkPiece);
  const std::size_t body_bytes = response.body.size();
  FakeModelService service;
  service.set_default(std::move(response));
  const TempDir dir;
  if (!configure(program, dir, service.base_url())) return 1;

  fmt::print(
      "Whole processes reading {} chunks ({:.1f} MB, network pieces of {} KiB) over loopback "
      "and printing a line for each to a pipe; median of {} rounds.\n\n",
      chunks, static_cast<double>(body_bytes) / 1e6, kNetworkPiece / 1024, rounds);
  std::vector<Measure> pavonix, sdk;
  for (int round = 0; round < rounds; ++round) {
    auto p = run_pavonix(program, dir, chunks);
    if (!p) return 1;
    pavonix.push_back(*p);
    if (only_pavonix) continue;
    auto s = run_sdk(*node, node_script, service.base_url(), chunks);
    if (!s) return 1;
    sdk.push_back(*s);
  }
  print_header();
  const Measure p = median(pavonix);
  print_row("pavonix invoke chat_send", p);
  if (only_pavonix) return 0;
  const Measure s = median(sdk);
  print_row("OpenAI Node SDK, whole process", s);

  const double speedup = p.rate() / s.rate();
  fmt::print("\nPavonix vs SDK, whole process: {:.1f}x the chunks per second (target: >= 10x)\n",
             speedup);
  fmt::print("target {}\n", speedup >= 10 ? "met" : "NOT met");
  return 0;
}
