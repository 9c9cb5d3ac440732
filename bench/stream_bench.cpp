// Streaming throughput: one loopback server streams the same answer of N chunks to three
// readers in turn, in the same run:
//   - Pavonix's AiClient::chat_completion_stream, into a channel that writes every event as
//     its JSON text (as the window's channel does) and counts it;
//   - the official OpenAI Node SDK (bench/stream_sdk.mjs: a `for await` loop over the stream);
//   - curl writing the raw body to /dev/null: no client can beat the bare transfer.
// Each reader runs several rounds; the table shows the median of each. Figures are compared as
// ratios, because absolute times on shared machines say little.
//
//   pavonix_stream_bench [--chunks N] [--rounds R] [--node-script PATH] [--only pavonix]
//
// `--only pavonix` runs Pavonix's client alone, for profiling.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ai/client.hpp"
#include "platform/json_reader.hpp"
#include "support/fake_model_service.hpp"

// The process environment, handed to posix_spawnp so every child starts with the bench's own
// variables, including the PATH that posix_spawnp searches for node and curl.
extern char** environ;

namespace {

using pavonix::ai::AiClient;
using pavonix::ai::EventChannel;
using pavonix::ai::StreamEvent;
using pavonix::records::ChatMessage;
using pavonix::test::FakeModelService;
using pavonix::test::ScriptedResponse;

// One SSE payload whose delta content "tok " is four bytes long, which is why run_pavonix expects
// exactly four bytes of answer text per chunk.
constexpr std::string_view kChunk = R"({"choices":[{"delta":{"content":"tok "}}]})";
// Size of the pieces the scripted body is cut into; 16 * 1024 prints as 16 KiB in the heading.
constexpr std::size_t kNetworkPiece = 16 * 1024;
constexpr const char* kModel = "bench-model";

// One reader's result for one round; rate and cpu_per_chunk return 0 rather than divide by zero,
// e.g. 200000 chunks in 0.5 s wall gives a rate of 400000.
struct Measure {
  std::size_t chunks = 0;
  double wall = 0;  // seconds
  double cpu = 0;   // seconds
  double rate() const { return wall > 0 ? static_cast<double>(chunks) / wall : 0; }
  double cpu_per_chunk() const { return chunks > 0 ? cpu / static_cast<double>(chunks) : 0; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts only the calling thread's CPU time, so any work the client does on other threads is left
// out of Pavonix's CPU figure.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system time, from the rusage that wait4 fills in for a finished child.
double cpu_seconds(const rusage& usage) {
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Writes each event as its JSON text into one reused buffer, and counts.
class CountingChannel : public EventChannel {
 public:
  // The buffer is cleared rather than replaced, so its capacity carries over between events and
  // each event costs its serialization but not a fresh allocation; the text is never read
  // afterwards.
  bool send(const StreamEvent& event) override {
    text_.clear();
    pavonix::ai::append_json_text(text_, event);
    ++count_;
    return true;
  }
  std::size_t count() const { return count_; }

 private:
  std::string text_;
  std::size_t count_ = 0;
};

std::optional<Measure> run_pavonix(const std::string& base_url, std::size_t expected) {
  const AiClient client(base_url, "bench", kModel);
  CountingChannel channel;
  const std::vector<ChatMessage> messages = {ChatMessage::user("Stream, please.")};
  const double cpu_start = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto answer = client.chat_completion_stream(messages, std::nullopt, channel);
  // The measure is taken straight after the call, so the checks below stay out of the timing; wall
  // and CPU clocks bracket the same span.
  Measure measure{channel.count(), seconds_since(start), thread_cpu_seconds() - cpu_start};
  if (!answer) {
    fmt::print(stderr, "Pavonix: {}\n", answer.error().message);
    return std::nullopt;
  }
  // Each chunk adds "tok ", so 200000 chunks must give 200000 events and 800000 bytes of text; any
  // other count means a chunk was lost or misread.
  if (channel.count() != expected || answer->text.size() != expected * 4) {
    fmt::print(stderr, "Pavonix: {} events, {} bytes of text; expected {}\n", channel.count(),
               answer->text.size(), expected);
    return std::nullopt;
  }
  return measure;
}

// Status stays -1 until wait4 fills it in.
struct Child {
  std::string out;
  int status = -1;
  rusage usage{};
};

// Runs a program to its end, collecting its standard output and its resource usage.
std::optional<Child> run_child(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end and the unused read end is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read below would never see end of file and the loop
  // would block after the child exits.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    fmt::print(stderr, "cannot start {}\n", argv[0]);
    return std::nullopt;
  }
  Child child;
  char buffer[4096];
  ssize_t n = 0;
  // Drains the output before waiting, so a child that fills the pipe cannot block while the parent
  // waits for it.
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    child.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  // Reaps the child and collects its resource usage in one call.
  wait4(pid, &child.status, 0, &child.usage);
  return child;
}

std::optional<Measure> run_sdk(const std::string& node_script, const std::string& base_url,
                               std::size_t expected) {
  // The script gets the service URL and model name and must print one JSON object with chunks,
  // wall and cpu.
  auto child = run_child({"node", node_script, base_url, kModel});
  if (!child) return std::nullopt;
  auto doc = pavonix::platform::JsonDocument::parse(child->out);
  if (!WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0 || !doc) {
    fmt::print(stderr, "OpenAI SDK failed: {}\n", child->out);
    return std::nullopt;
  }
  const auto& result = doc->value();
  // Missing members read as 0, so an object without chunks fails the count check below.
  Measure measure{result.value("chunks", std::size_t{0}), result.value("wall", 0.0),
                  result.value("cpu", 0.0)};
  if (measure.chunks != expected) {
    fmt::print(stderr, "OpenAI SDK read {} chunks; expected {}\n", measure.chunks, expected);
    return std::nullopt;
  }
  return measure;
}

std::optional<Measure> run_curl(const std::string& base_url, std::size_t expected) {
  // Doubled braces are fmt's escape for literal braces; only the model name is substituted.
  const std::string body = fmt::format(
      R"({{"messages":[{{"content":"Stream, please.","role":"user"}}],"model":"{}","stream":true}})",
      kModel);
  // -N turns off curl's buffering, -o /dev/null discards the body and -w prints only time_total,
  // which run_child collects as the child's output.
  auto child =
      run_child({"curl", "-sS", "-N", "-o", "/dev/null", "-w", "%{time_total}", "-X", "POST", "-H",
                 "Authorization: Bearer bench", "-H", "Content-Type: application/json",
                 "--data-binary", body, base_url + "/chat/completions"});
  if (!child || !WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0) {
    fmt::print(stderr, "curl failed\n");
    return std::nullopt;
  }
  // curl's own count of the transfer time leaves out its start-up; its CPU time does not.
  return Measure{expected, std::atof(child->out.c_str()), cpu_seconds(child->usage)};
}

// Sorts a copy by rate and keeps the whole middle run, so wall and CPU come from the same round;
// with an even count the upper middle is taken, e.g. index 2 of 4. rounds is forced to at least 1,
// so runs is never empty.
Measure median(std::vector<Measure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.rate() < b.rate(); });
  return runs[runs.size() / 2];
}

// CPU per chunk is shown in microseconds: 0.2 s of CPU over 200000 chunks prints as 1.000.
void print_row(std::string_view name, const Measure& m) {
  fmt::print("{:<28} {:>12.0f} {:>9.3f} {:>9.3f} {:>13.3f}\n", name, m.rate(), m.wall, m.cpu,
             m.cpu_per_chunk() * 1e6);
}

void print_header() {
  fmt::print("{:<28} {:>12} {:>9} {:>9} {:>13}\n", "reader", "chunks/s", "wall s", "CPU s",
             "CPU us/chunk");
}

int usage() {
  fmt::print(stderr,
             "usage: pavonix_stream_bench [--chunks N] [--rounds R] [--node-script PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t chunks = 200000;
  int rounds = 5;
  std::string node_script = "bench/stream_sdk.mjs";
  bool only_pavonix = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--chunks" && i + 1 < argc) {
      chunks = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      // A non-numeric or non-positive value still yields one round.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--node-script" && i + 1 < argc) {
      node_script = argv[++i];
    } else if (arg == "--only" && i + 1 < argc && std::string_view(argv[i + 1]) == "pavonix") {
      only_pavonix = true;
      ++i;
    } else {
      return usage();
    }
  }

  // One service with one default response serves every reader in every round, so all of them read
  // the same body of N identical chunks.
  std::vector<std::string> payloads(chunks, std::string(kChunk));
  auto response = ScriptedResponse::sse(payloads);
  response.cut_every(kNetworkPiece);
  // Measured after cutting, for the size shown in the heading.
  const std::size_t body_bytes = response.body.size();
  FakeModelService service;
  service.set_default(std::move(response));
  const std::string base_url = service.base_url();

  fmt::print(
      "Streaming {} chunks ({:.1f} MB, network pieces of {} KiB) over loopback; "
      "median of {} rounds.\n\n",
      chunks, static_cast<double>(body_bytes) / 1e6, kNetworkPiece / 1024, rounds);
  std::vector<Measure> pavonix, sdk, curl;
  // Profiling mode returns before the SDK and curl are ever started.
  if (only_pavonix) {
    for (int round = 0; round < rounds; ++round) {
      auto p = run_pavonix(base_url, chunks);
      if (!p) return 1;
      pavonix.push_back(*p);
    }
    print_header();
    print_row("Pavonix AiClient", median(pavonix));
    return 0;
  }
  // Each round runs the three readers back to back, so every reader's rounds are spread over the
  // whole run; any failure ends the bench with status 1.
  for (int round = 0; round < rounds; ++round) {
    auto p = run_pavonix(base_url, chunks);
    auto s = run_sdk(node_script, base_url, chunks);
    auto c = run_curl(base_url, chunks);
    if (!p || !s || !c) return 1;
    pavonix.push_back(*p);
    sdk.push_back(*s);
    curl.push_back(*c);
  }
  const Measure p = median(pavonix), s = median(sdk), c = median(curl);

  print_header();
  print_row("Pavonix AiClient", p);
  print_row("OpenAI Node SDK", s);
  print_row("curl, raw to /dev/null", c);
  fmt::print("\n(curl's CPU time includes its start-up; the SDK's excludes Node's.)\n\n");

  // speedup above 1 means Pavonix reads faster than the SDK, cpu_ratio below 1 means it spends
  // less CPU per chunk, and of_raw is curl's rate over Pavonix's, e.g. 3,000,000 against 1,500,000
  // chunks per second gives 2.00.
  const double speedup = p.rate() / s.rate();
  const double cpu_ratio = p.cpu_per_chunk() / s.cpu_per_chunk();
  const double of_raw = c.rate() / p.rate();
  fmt::print(
      "Pavonix vs SDK: {:.1f}x the chunks per second, {:.3f}x the CPU per chunk "
      "(target: >= 10x, <= 0.1x)\n",
      speedup, cpu_ratio);
  fmt::print("raw transfer vs Pavonix: {:.2f}x the chunks per second (target: <= 3x)\n", of_raw);
  // All three targets must hold for "met"; the exit status is 0 either way, so the verdict is only
  // printed.
  const bool met = speedup >= 10 && cpu_ratio <= 0.1 && of_raw <= 3;
  fmt::print("target {}\n", met ? "met" : "NOT met");
  return 0;
}
