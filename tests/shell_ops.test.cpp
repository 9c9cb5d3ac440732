#include "tools/shell_ops.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::tools {
namespace {

using platform::Json;
using test::read_file_bytes;
using test::TempDir;

std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

std::string shell(Json arguments) {
  return outcome(run_command(arguments));
}

// Whether the process is still alive (a zombie counts as ended).
bool is_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) state ...": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'X';
  return state != 'Z' && state != 'X';
}

// SIGKILL is delivered asynchronously; give the kernel a moment before calling it a leak.
bool ends(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!is_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pid_t pid_in(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::atol(read_file_bytes(file).c_str()));
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// No child of this process is left, not even a zombie.
bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ShellOps, AnswersExitCodeAndBothOutputs) {
  struct Case {
    const char* command;
    const char* expected;
  };
  const Case cases[] = {
      // a non-zero exit is a result, not an error
      {"echo x; exit 3", R"({"exit_code":3,"stderr":"","stdout":"x\n"})"},
      {"printf out; printf err >&2", R"({"exit_code":0,"stderr":"err","stdout":"out"})"},
      // ended by a signal: no exit code
      {"echo before; kill -9 $$", R"({"exit_code":null,"stderr":"","stdout":"before\n"})"},
      {"exit 255", R"({"exit_code":255,"stderr":"","stdout":""})"},
      // standard input is the null device, so cat ends at once
      {"cat; echo done", R"({"exit_code":0,"stderr":"","stdout":"done\n"})"},
      // bytes that are not UTF-8 become U+FFFD, one per maximal bad sequence
      {R"(printf 'a\377b\342\202c')",
       "{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\"}"},
      {R"(printf 'tab\there "quoted" \\ \001')",
       R"({"exit_code":0,"stderr":"","stdout":"tab\there \"quoted\" \\ \u0001"})"},
      {"nonexistent-command-for-test",
       R"({"exit_code":127,"stderr":"sh: 1: nonexistent-command-for-test: not found\n","stdout":""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell(Json{{"command", c.command}}), c.expected) << c.command;
  EXPECT_TRUE(no_children_left());
}

TEST(ShellOps, RunsInTheGivenDirectoryWithTheInheritedEnvironment) {
  TempDir dir;
  const std::string here = std::filesystem::current_path().string();
  ::setenv("SHELL_OPS_TEST", "inherited value", 1);
  EXPECT_EQ(shell(Json{{"command", "pwd"}, {"cwd", dir.path().string()}}),
            R"({"exit_code":0,"stderr":"","stdout":")" + dir.path().string() + R"(\n"})");
  // a cwd that is no text is ignored
  for (const Json& cwd : {Json(5), Json(nullptr), Json::array({"/"})}) {
    EXPECT_EQ(shell(Json{{"command", "pwd"}, {"cwd", cwd}}),
              R"({"exit_code":0,"stderr":"","stdout":")" + here + R"(\n"})");
  }
  EXPECT_EQ(shell(Json{{"command", "echo \"$SHELL_OPS_TEST\""}}),
            R"({"exit_code":0,"stderr":"","stdout":"inherited value\n"})");
  ::unsetenv("SHELL_OPS_TEST");
}

// Pavonix's own variables (the browser-mode token among them) stay with Pavonix.
TEST(ShellOps, PavonixOwnVariablesAreNotInherited) {
  test::ScopedEnv token("PAVONIX_TOKEN", "the-browser-token");
  test::ScopedEnv own("PAVONIX_SHELL_TEST", "own");
  test::ScopedEnv other("SHELL_OPS_TEST", "other");
  EXPECT_EQ(shell(Json{{"command", "env | grep -c '^PAVONIX_'; echo \"$SHELL_OPS_TEST\""}}),
            R"({"exit_code":0,"stderr":"","stdout":"0\nother\n"})");
}

TEST(ShellOps, RefusesMissingCommandsAndUnstartableOnes) {
  TempDir dir;
  struct Case {
    Json arguments;
    std::string expected;
  };
  const Case cases[] = {
      {Json::object(), "error: Missing 'command' argument"},
      {Json{{"command", 5}}, "error: Missing 'command' argument"},
      {Json{{"command", nullptr}}, "error: Missing 'command' argument"},
      {Json{{"command", Json::array({"ls"})}}, "error: Missing 'command' argument"},
      {Json::array({"ls"}), "error: Missing 'command' argument"},
      {Json("ls"), "error: Missing 'command' argument"},
      {Json{{"command", "pwd"}, {"cwd", (dir / "missing").string()}},
       "error: Failed to spawn command: No such file or directory"},
      {Json{{"command", "pwd"}, {"cwd", (dir / "missing").string() + std::string("\0", 1)}},
       "error: Failed to spawn command: working directory contains a NUL byte"},
      // the shell would see only the text before the NUL
      {Json{{"command", std::string("echo safe\0; echo unsafe", 23)}},
       "error: Failed to spawn command: command contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell(c.arguments), c.expected) << c.arguments.dump();
  EXPECT_TRUE(no_children_left());
}

TEST(ShellOps, TimeOutKillsTheWholeGroupAndAnswersAtOnce) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const std::size_t descriptors = open_descriptor_count();
  struct Case {
    std::string command;
    Json timeout;
    const char* expected;
  };
  // Each command writes the pid of a background process it started to the pid file.
  const std::string started = "sleep 100 & echo $! > '" + pid_file.string() + "'";
  const Case cases[] = {
      // the shell waits for its child
      {started + "; wait", 2, "Command timed out after 2s"},
      // the shell is gone at once, but its child keeps the output pipe open
      {started, 2, "Command timed out after 2s"},
      // the child lets go of the pipe, the shell holds it; both are ended
      {"sleep 100 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; sleep 100", 1,
       "Command timed out after 1s"},
      {started + "; wait", 0, "Command timed out after 0s"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    EXPECT_EQ(shell(Json{{"command", c.command}, {"timeout", c.timeout}}),
              std::string("error: ") + c.expected)
        << c.command;
    EXPECT_TRUE(no_children_left()) << c.command;
    // The 0 s limit may pass before the shell has started anything.
    if (c.timeout == 0) continue;
    const pid_t background = pid_in(pid_file);
    ASSERT_GT(background, 0) << c.command;
    EXPECT_TRUE(ends(background)) << c.command;
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// A stop kills the whole group without waiting for the time limit, and a stop that came first
// starts nothing.
TEST(ShellOps, AStopKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const std::size_t descriptors = open_descriptor_count();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return run_command(
        Json{{"command", "sleep 600 & echo $$ > '" + pid_file.string() + "'; sleep 600"},
             {"timeout", 1200}},
        stop.get_token());
  });
  pid_t group = 0;
  for (int i = 0; i < 400 && group <= 0; ++i) {
    if (std::filesystem::exists(pid_file)) group = pid_in(pid_file);
    if (group <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(group, 0) << "the command did not start";
  stop.request_stop();
  auto result = run.get();
  ASSERT_FALSE(result) << *result;
  EXPECT_EQ(result.error(), Error("Cancelled by the user", ErrorKind::cancelled));
  EXPECT_TRUE(no_children_left());
  EXPECT_TRUE(test::process_group_ends(group));
  EXPECT_EQ(open_descriptor_count(), descriptors);

  const auto marker = dir / "ran";
  auto refused =
      run_command(Json{{"command", "touch '" + marker.string() + "'"}}, stop.get_token());
  EXPECT_EQ(refused.error(), Error("Cancelled by the user", ErrorKind::cancelled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ShellOps, LimitsThatAreNoWholeNumberGiveThirtySeconds) {
  // Every form below is ignored, so each command is stopped only after 30 s; they run side by
  // side so the test takes 30 s once.
  const Json forms[] = {Json("5"),     Json(2.5),          Json(-1),   Json(5.0),
                        Json(nullptr), Json::parse("5e0"), Json(true), Json::object()};
  std::vector<std::string> outcomes(std::size(forms) + 1);
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < std::size(forms); ++i) {
      runs.emplace_back([&, i] {
        outcomes[i] = shell(Json{{"command", "sleep 100"}, {"timeout", forms[i]}});
      });
    }
    runs.emplace_back([&] { outcomes.back() = shell(Json{{"command", "sleep 100"}}); });
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i], "error: Command timed out after 30s")
        << (i < std::size(forms) ? forms[i].dump() : "absent");
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ShellOps, ALimitLongerThanTheRunChangesNothing) {
  for (const Json& timeout : {Json(60), Json::parse("18446744073709551615")}) {
    EXPECT_EQ(shell(Json{{"command", "echo ok"}, {"timeout", timeout}}),
              R"({"exit_code":0,"stderr":"","stdout":"ok\n"})");
  }
}

TEST(ShellOps, OutputPast64MiBKillsTheGroup) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  for (const char* redirect : {"", " >&2"}) {
    const std::string command =
        std::string("yes") + redirect + " & echo $! > '" + pid_file.string() + "'; wait";
    EXPECT_EQ(shell(Json{{"command", command}}), "error: Command output exceeded 64 MiB");
    EXPECT_TRUE(ends(pid_in(pid_file))) << command;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ShellOps, OutputOfExactly64MiBIsKept) {
  auto result = run_command(Json{{"command", "yes | head -c 67108864"}});
  ASSERT_TRUE(result) << result.error().message;
  const Json parsed = Json::parse(*result);
  EXPECT_EQ(parsed["exit_code"], 0);
  EXPECT_EQ(parsed["stdout"].get_ref<const std::string&>().size(), std::size_t{64} << 20);
}

// The pipes named in a listing of open files ("pipe:[123]").
std::set<std::string> pipes_in(const std::string& listing) {
  std::set<std::string> pipes;
  for (auto at = listing.find("pipe:["); at != std::string::npos;
       at = listing.find("pipe:[", at + 1)) {
    pipes.insert(listing.substr(at, listing.find(']', at) - at + 1));
  }
  return pipes;
}

std::set<std::string> pipes_of_this_process() {
  std::string listing;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    listing += std::filesystem::read_symlink(entry.path(), ignored).string() + "\n";
  }
  return pipes_in(listing);
}

TEST(ShellOps, CommandsOnSeveralThreadsInheritNoOtherPipes) {
  // Pipes this process got from its own parent may be inherited by anyone; they don't count.
  const std::set<std::string> inherited = pipes_of_this_process();
  std::vector<std::string> outcomes(6);
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      runs.emplace_back([&, i] {
        // One holds its pipes open until it times out; the others list the shell's open files
        // meanwhile, which must show only their own two pipes.
        const std::string command =
            i == 0 ? "sleep 100"
                   : "sleep 0.2; echo " + std::to_string(i) + "; ls -l /proc/$$/fd; echo e >&2";
        outcomes[i] = shell(Json{{"command", command}, {"timeout", 3}});
      });
    }
  }
  EXPECT_EQ(outcomes[0], "error: Command timed out after 3s");
  for (std::size_t i = 1; i < outcomes.size(); ++i) {
    const Json result = Json::parse(outcomes[i]);
    EXPECT_EQ(result["exit_code"], 0);
    EXPECT_EQ(result["stderr"], "e\n");
    const auto& out = result["stdout"].get_ref<const std::string&>();
    EXPECT_TRUE(out.starts_with(std::to_string(i) + "\n")) << out;
    std::size_t own = 0;
    for (const auto& pipe : pipes_in(out)) own += inherited.contains(pipe) ? 0 : 1;
    EXPECT_EQ(own, 2u) << out;
  }
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace pavonix::tools
