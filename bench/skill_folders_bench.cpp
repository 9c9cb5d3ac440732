// Skills read from folders, with 500 of them under ~/.agents/skills:
//   1. browser mode's start-up to the first command answered: `pavonix serve` started as a
//      process with HOME holding 500 skill folders and with an empty HOME, timed from the start
//      of the process to the answer of `app_status` (the page's first command);
//   2. the same start-up to `skill_list` listing all 500 (the reading runs beside the server,
//      so this is when the Skills view is complete);
//   3. reading the 500 folders in this process;
//   4. the routing prompt built for the 500 skills.
// Figures are medians of the rounds.
//
//   pavonix_skill_folders_bench [--rounds R] [--skills N]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_reader.hpp"
#include "skillfiles/folder_skills.hpp"
#include "skills/registry.hpp"
#include "skills/router.hpp"
#include "support/child_process.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pavonix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kToken = "bench-token";

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "skill folders bench: {}\n", why);
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `count` skill folders under HOME/.agents/skills, each a SKILL.md of a realistic size and a
// script, as published skills have them.
void write_skills(const fs::path& home, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("skill-{:03}", i);
    const fs::path folder = home / ".agents/skills" / name;
    fs::create_directories(folder / "scripts");
    std::ofstream(folder / "SKILL.md")
        << fmt::format(
               "---\nname: {}\ndescription: Handles task number {} for the user when "
               "they ask for it by its topic, with care for details.\nlicense: MIT\n"
               "metadata:\n  author: bench\n  version: \"1.0\"\n---\n",
               name, i)
        << std::string(3000, 'x') << "\n";
    std::ofstream(folder / "scripts/run.sh") << "#!/bin/sh\necho run\n";
  }
}

// `pavonix serve` on `data` with HOME `home`, up and serving.
class Served {
 public:
  Served(const fs::path& data, const fs::path& home)
      : process_({PAVONIX_PROGRAM, "--data-dir", data.string(), "serve", "--port", "0", "--token",
                  std::string(kToken)},
                 {{"PAVONIX_CREDENTIAL_STORE", "file"},
                  {"PAVONIX_LOG", "error"},
                  {"HOME", home.string()}}) {
    const std::string prefix = "Pavonix is serving on http://127.0.0.1:";
    while (auto line = process_.read_line()) {
      if (line->starts_with(prefix)) {
        port_ = std::stoi(line->substr(prefix.size()));
        return;
      }
    }
    die("pavonix serve did not start");
  }
  int port() const { return port_; }

 private:
  test::ChildProcess process_;
  int port_ = 0;
};

std::string answer_of(int port, const std::string& command) {
  test::LoopbackSocket socket(port);
  if (!socket.send(test::invoke_request(command, kToken, "{}")) ||
      !socket.read_to_close(std::chrono::seconds(30)) || socket.status() != 200) {
    die(fmt::format("pavonix serve did not answer {}", command));
  }
  return socket.body();
}

double to_first_answer(const fs::path& data, const fs::path& home) {
  const auto start = Clock::now();
  Served served(data, home);
  answer_of(served.port(), "app_status");
  return ms_since(start);
}

double to_all_listed(const fs::path& data, const fs::path& home, std::size_t skills) {
  const auto start = Clock::now();
  Served served(data, home);
  while (ms_since(start) < 30'000) {
    const auto list = platform::Json::parse(answer_of(served.port(), "skill_list"));
    if (list.size() >= skills) return ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  die("the skills were not all listed within 30 s");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  int count = 500;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--skills") == 0) count = std::max(1, std::atoi(argv[i + 1]));
  }
  test::TempDir with_skills;
  test::TempDir without;
  test::TempDir data_a;
  test::TempDir data_b;
  write_skills(with_skills.path(), count);

  // Interleaved, so that drift in the machine's load hits both alike; one warm-up each.
  to_first_answer(data_a.path(), with_skills.path());
  to_first_answer(data_b.path(), without.path());
  std::vector<double> many;
  std::vector<double> none;
  std::vector<double> listed;
  for (int r = 0; r < rounds; ++r) {
    many.push_back(to_first_answer(data_a.path(), with_skills.path()));
    none.push_back(to_first_answer(data_b.path(), without.path()));
    listed.push_back(
        to_all_listed(data_a.path(), with_skills.path(), static_cast<std::size_t>(count)));
  }
  fmt::print(
      "browser mode, start-up to app_status answered, median of {}: no folder skills "
      "{:.1f} ms, {} folder skills {:.1f} ms (target under 150 ms)\n",
      rounds, median(none), count, median(many));
  fmt::print("browser mode, start-up to skill_list listing all {}: {:.1f} ms\n", count,
             median(listed));

  const std::vector<fs::path> roots = {with_skills.path() / ".agents/skills"};
  std::vector<double> reading;
  std::vector<records::FolderSkill> found;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    found = skillfiles::read_skill_folders(roots);
    reading.push_back(ms_since(start));
  }
  if (found.size() != static_cast<std::size_t>(count)) die("not every folder was read");
  fmt::print("reading {} skill folders, median of {}: {:.1f} ms\n", count, rounds, median(reading));

  skills::SkillRegistry registry;
  registry.set_folder_skills(std::move(found));
  constexpr int kBuilds = 200;
  std::vector<double> builds;
  std::size_t prompt_size = 0;
  for (int r = 0; r < kBuilds; ++r) {
    const auto start = Clock::now();
    prompt_size += skills::build_router_prompt(registry.get_skill_summaries()).size();
    builds.push_back(ms_since(start));
  }
  fmt::print(
      "routing prompt for {} skills ({} bytes), median of {}: {:.3f} ms, worst {:.3f} ms "
      "(target under 5 ms)\n",
      count, prompt_size / kBuilds, kBuilds, median(builds),
      *std::max_element(builds.begin(), builds.end()));
  return 0;
}
