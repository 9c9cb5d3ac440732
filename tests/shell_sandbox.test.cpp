// Shell commands confined by bubblewrap: what a confined command can see and change, what it
// can reach, how it ends, and that a sandbox that cannot start runs nothing. The tests that need
// a working bubblewrap skip, saying why, on a machine without user namespaces; the refusals do
// not need one and always run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/landlock.hpp"
#include "support/app_fixture.hpp"
#include "support/child_process.hpp"
#include "support/fake_model_service.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"
#include "tools/shell_ops.hpp"

namespace pavonix::tools {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using sandbox::ShellSandbox;
using test::read_file_bytes;
using test::TempDir;

std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

Json run(const std::string& command, const ShellConfinement& confinement,
         std::optional<std::string> cwd = std::nullopt) {
  Json arguments{{"command", command}, {"timeout", 60}};
  if (cwd) arguments["cwd"] = *cwd;
  auto result = run_command(arguments, {}, confinement);
  EXPECT_TRUE(result) << command << ": " << result.error().message;
  return result ? Json::parse(*result) : Json();
}

const char* mode_name(ShellSandbox mode) {
  return mode == ShellSandbox::isolated ? "isolated" : "workspace";
}

// Why bubblewrap cannot set up a sandbox here, or nullopt when it can. A missing bwrap is no
// reason: scripts/bootstrap installs it.
std::optional<std::string> why_no_sandbox() {
  const auto probe = test::run_program({"/bin/sh", "-c", "bwrap --ro-bind / / --unshare-net true"});
  if (probe.exit_code == 127) {
    ADD_FAILURE() << "bwrap is not on PATH; scripts/bootstrap installs the bubblewrap package";
    return std::nullopt;
  }
  if (probe.exit_code == 0) return std::nullopt;
  return "bubblewrap cannot create a sandbox on this machine (user namespaces unavailable?): " +
         probe.err;
}

#define SKIP_WITHOUT_USER_NAMESPACES()                     \
  do {                                                     \
    if (auto why = why_no_sandbox()) GTEST_SKIP() << *why; \
  } while (false)

// A folder outside /tmp, which the sandbox replaces by an empty one: in /var/tmp, which the
// sandbox leaves in place (read-only), wherever the tests themselves run.
class OutsideDir {
 public:
  OutsideDir() {
    std::string pattern = "/var/tmp/pavonix-shell-sandbox-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OutsideDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  OutsideDir(const OutsideDir&) = delete;
  OutsideDir& operator=(const OutsideDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets PATH for its lifetime.
class PathSetting {
 public:
  explicit PathSetting(const std::string& path) {
    if (const char* before = ::getenv("PATH")) previous_ = before;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathSetting() {
    if (previous_) {
      ::setenv("PATH", previous_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathSetting(const PathSetting&) = delete;
  PathSetting& operator=(const PathSetting&) = delete;

 private:
  std::optional<std::string> previous_;
};

void write_program(const fs::path& path, const std::string& text) {
  test::write_file_bytes(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The processes whose command line is exactly `argv`, by pid (as this process sees them).
std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& arg : argv) wanted += arg + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file_bytes(entry.path() / "cmdline") == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

// Running, not a zombie.
bool is_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'X';
  return state != 'Z' && state != 'X';
}

// Whether every process running one of `argvs` has gone, waiting a moment for the kernel.
bool none_left(const std::vector<std::vector<std::string>>& argvs) {
  for (int i = 0; i < 200; ++i) {
    bool any = false;
    for (const auto& argv : argvs) {
      for (const pid_t pid : processes_running(argv)) any = any || is_alive(pid);
    }
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A workspace with the data directory inside it (the harder case: the data directory must stay
// hidden although the workspace around it is bound read-write), and a folder outside both.
class ShellSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir);
    test::write_file_bytes(data_dir / "pavonix.db", "secret");
    ASSERT_FALSE(outside.path().empty());
    ASSERT_FALSE(outside.path().string().starts_with("/tmp/"))
        << "the folder outside the workspace must not lie under /tmp";
  }
  ShellConfinement confined(ShellSandbox mode) const {
    return ShellConfinement{mode, workspace.path(), data_dir};
  }

  TempDir workspace;
  fs::path data_dir = workspace / "data";
  OutsideDir outside;
};

TEST_F(ShellSandboxTest, OnlyTheWorkspaceIsWritableAndTheDataDirectoryIsHidden) {
  SKIP_WITHOUT_USER_NAMESPACES();
  TempDir host_tmp;  // under the real /tmp
  const std::string private_file = "/tmp/pavonix-sandbox-private-" + std::to_string(::getpid());
  test::write_file_bytes(host_tmp / "visible-outside", "x");
  for (const ShellSandbox mode : {ShellSandbox::workspace, ShellSandbox::isolated}) {
    SCOPED_TRACE(mode_name(mode));
    fs::remove(workspace / "made-inside");
    struct Case {
      std::string command;
      int exit_code;
      std::string stdout_text;
    };
    const std::string ws = workspace.path().string();
    const Case cases[] = {
        // with no cwd the command runs in the workspace, and writes there reach the host
        {"pwd; echo made > made-inside && cat made-inside", 0, ws + "\nmade\n"},
        // a folder outside the workspace that the user could write to is read-only
        {"touch '" + (outside / "escape").string() + "' 2>&1; echo $?", 0,
         "touch: cannot touch '" + (outside / "escape").string() + "': Read-only file system\n1\n"},
        {"touch /etc/pavonix-sandbox-escape", 1, ""},
        // the data directory is an empty folder, though it lies inside the workspace
        {"ls -A '" + data_dir.string() + "'; cat '" + (data_dir / "pavonix.db").string() +
             "' 2>/dev/null || echo unreadable",
         0, "unreadable\n"},
        // /tmp is a fresh one: nothing of the host's, and nothing written reaches the host
        {"ls -A /tmp | grep -v '^" + workspace.path().filename().string() + "$'; test -e '" +
             (host_tmp / "visible-outside").string() + "' || echo hidden; echo x > " + private_file,
         0, "hidden\n"},
    };
    for (const auto& c : cases) {
      const Json result = run(c.command, confined(mode));
      EXPECT_EQ(result["exit_code"], c.exit_code) << c.command << "\n" << result.dump();
      EXPECT_EQ(result["stdout"], c.stdout_text) << c.command << "\n" << result.dump();
    }
    EXPECT_EQ(read_file_bytes(workspace / "made-inside"), "made\n");
    EXPECT_FALSE(fs::exists(outside / "escape"));
    EXPECT_FALSE(fs::exists("/etc/pavonix-sandbox-escape"));
    EXPECT_FALSE(fs::exists(private_file));
    EXPECT_EQ(read_file_bytes(data_dir / "pavonix.db"), "secret");
  }
  // A data directory outside the workspace is hidden too, and the cwd argument still counts.
  const fs::path other_data = outside / "data";
  fs::create_directories(other_data);
  test::write_file_bytes(other_data / "pavonix.db", "secret");
  const Json result =
      run("pwd; ls -A '" + other_data.string() + "'",
          ShellConfinement{ShellSandbox::workspace, workspace.path(), other_data}, outside.path());
  EXPECT_EQ(result["stdout"], outside.path().string() + "\n") << result.dump();
  EXPECT_TRUE(no_children_left());
}

// What a command inherits: Pavonix's own variables never; confined, only the few every command
// needs and those the user listed, and nothing that leads to the session bus.
TEST_F(ShellSandboxTest, ConfinedCommandsGetOnlyTheListedVariables) {
  SKIP_WITHOUT_USER_NAMESPACES();
  test::ScopedEnv listed("SANDBOX_TEST_LISTED", "listed");
  test::ScopedEnv unlisted("SANDBOX_TEST_UNLISTED", "unlisted");
  test::ScopedEnv token("PAVONIX_TOKEN", "the-browser-token");
  test::ScopedEnv own("PAVONIX_DATA_DIR", data_dir.string());
  test::ScopedEnv locale("LC_TIME", "C");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  const std::set<std::string> always = {"PATH", "HOME", "LANG", "TERM", "USER", "TMPDIR"};
  // Listing Pavonix's own variables or the bus's address does not let them in.
  const std::vector<std::string> wanted = {"SANDBOX_TEST_LISTED", "PAVONIX_TOKEN",
                                           "DBUS_SESSION_BUS_ADDRESS", "NOT_SET_ANYWHERE"};
  for (const ShellSandbox mode : {ShellSandbox::workspace, ShellSandbox::isolated}) {
    SCOPED_TRACE(mode_name(mode));
    ShellConfinement confinement = confined(mode);
    confinement.environment = wanted;
    const Json result = run("env", confinement);
    std::set<std::string> names;
    for (const auto line : std::views::split(result["stdout"].get<std::string>(), '\n')) {
      const std::string_view entry(line.begin(), line.end());
      if (!entry.empty()) names.emplace(entry.substr(0, entry.find('=')));
    }
    EXPECT_TRUE(names.contains("SANDBOX_TEST_LISTED")) << result.dump();
    EXPECT_TRUE(names.contains("LC_TIME")) << result.dump();
    EXPECT_TRUE(names.contains("PATH")) << result.dump();
    for (const std::string& name : names) {
      // the shell sets PWD itself
      const bool allowed = always.contains(name) || name.starts_with("LC_") || name == "PWD" ||
                           name == "SANDBOX_TEST_LISTED";
      EXPECT_TRUE(allowed) << name << " reached a confined command";
    }
  }
  // Unconfined commands get the whole environment but Pavonix's own variables.
  const Json result = run("env", {});
  const std::string out = result["stdout"];
  EXPECT_NE(out.find("SANDBOX_TEST_UNLISTED=unlisted\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos) << out;
  EXPECT_EQ(out.find("PAVONIX_"), std::string::npos) << out;
}

// The keyring answers whoever reaches the session bus. A confined command cannot: not through
// the inherited address, not through the socket file wherever it lies, not through the runtime
// folder, and not through an abstract socket (where the kernel can scope those, or the network
// namespace is its own).
TEST_F(ShellSandboxTest, ConfinedCommandsCannotReachTheSessionBus) {
  SKIP_WITHOUT_USER_NAMESPACES();
  const fs::path runtime = outside / "run";
  fs::create_directories(runtime);
  test::write_file_bytes(runtime / "keyring-control", "x");
  const std::string socket_address = "unix:path=" + (outside / "bus").string();
  const std::string abstract_address =
      "unix:abstract=/pavonix-test-bus-" + std::to_string(::getpid());
  test::TestSessionBus socket_bus(socket_address);
  test::TestSessionBus abstract_bus(abstract_address);
  ASSERT_TRUE(socket_bus.running() && abstract_bus.running())
      << "dbus-daemon did not start (scripts/bootstrap installs it)";
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", socket_address);
  test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());
  const std::string command = test::bus_probe() + "; " + test::bus_probe(socket_address) + "; " +
                              test::bus_probe(abstract_address) + "; test -S '" +
                              (outside / "bus").string() + "' || echo 'no socket'; ls -A '" +
                              runtime.string() + "'";

  // Unconfined, every way leads to the bus: the test can tell.
  EXPECT_EQ(run(command, {})["stdout"], "bus reached\nbus reached\nbus reached\nkeyring-control\n");
  for (const ShellSandbox mode : {ShellSandbox::workspace, ShellSandbox::isolated}) {
    SCOPED_TRACE(mode_name(mode));
    const bool abstract_closed =
        mode == ShellSandbox::isolated || platform::can_scope_abstract_sockets();
    if (!abstract_closed) {
      std::cerr << "this kernel cannot scope abstract sockets (Landlock ABI 6): the workspace "
                   "mode leaves an abstract-socket bus reachable\n";
    }
    const std::string abstract = abstract_closed ? "bus unreachable" : "bus reached";
    EXPECT_EQ(run(command, confined(mode))["stdout"],
              "bus unreachable\nbus unreachable\n" + abstract + "\nno socket\n");
  }
  // The workspace folder, even inside the runtime folder, stays visible and writable.
  const fs::path inner = runtime / "work";
  fs::create_directories(inner);
  const Json inside = run("touch made && ls -A '" + runtime.string() + "'",
                          ShellConfinement{ShellSandbox::workspace, inner, data_dir});
  EXPECT_EQ(inside["stdout"], "work\n") << inside.dump();
  EXPECT_TRUE(fs::exists(inner / "made"));
}

TEST_F(ShellSandboxTest, IsolatedReachesNoNetworkWhereWorkspaceDoes) {
  SKIP_WITHOUT_USER_NAMESPACES();
  test::FakeModelService service;
  service.set_default(test::ScriptedResponse::json("{}"));
  const std::string command =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Content-Type: application/json' "
      "-d '{\"model\":\"m\",\"messages\":[]}' " +
      service.base_url() + "/chat/completions";
  struct Case {
    ShellSandbox mode;
    int exit_code;
    std::string status;  // what curl says of the answer; 000: no connection
  };
  const Case cases[] = {
      {ShellSandbox::off, 0, "200"},
      {ShellSandbox::workspace, 0, "200"},
      // curl's "failed to connect": the sandbox's own loopback has no server on that port
      {ShellSandbox::isolated, 7, "000"},
  };
  for (const auto& c : cases) {
    const Json result = run(command, confined(c.mode));
    EXPECT_EQ(result["exit_code"], c.exit_code) << result.dump();
    EXPECT_EQ(result["stdout"], c.status) << result.dump();
  }
  EXPECT_EQ(service.requests().size(), 2u);
}

// Exit codes are the command's; a sandbox that bubblewrap could not set up is told apart from
// them, however its status reads.
TEST_F(ShellSandboxTest, ASetUpFailureIsNoExitCode) {
  SKIP_WITHOUT_USER_NAMESPACES();
  const fs::path marker = workspace / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  EXPECT_EQ(run(touch + "; exit 1", confined(ShellSandbox::workspace))["exit_code"], 1);
  EXPECT_EQ(run(touch + "; kill -9 $$", confined(ShellSandbox::workspace))["exit_code"], 137);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  // The hidden data directory has no such folder inside the sandbox: bubblewrap ends with
  // status 1 before the command, as `exit 1` above did after it.
  const std::string missing = (data_dir / "sub").string();
  fs::create_directories(missing);
  EXPECT_EQ(outcome(run_command(Json{{"command", touch}, {"cwd", missing}}, {},
                                confined(ShellSandbox::workspace))),
            "error: The shell sandbox could not start (bwrap: Can't chdir to " + missing +
                ": No such file or directory): the command was not run");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_children_left());
}

// A stop or a time-out ends every process of the sandbox, those that left the command's
// session included; and whatever a command leaves behind ends with it.
TEST_F(ShellSandboxTest, AStopOrTimeOutLeavesNothingRunning) {
  SKIP_WITHOUT_USER_NAMESPACES();
  enum class End { stop, time_out, finish };
  struct Case {
    End end;
    const char* expected;
  };
  const Case cases[] = {
      {End::stop, "error: Cancelled by the user"},
      {End::time_out, "error: Command timed out after 5s"},
      {End::finish, R"({"exit_code":0,"stderr":"","stdout":"started\n"})"},
  };
  int round = 0;
  for (const auto& c : cases) {
    for (const ShellSandbox mode : {ShellSandbox::workspace, ShellSandbox::isolated}) {
      SCOPED_TRACE(mode_name(mode));
      // Durations no other process uses, to find these sleeps among the host's processes. The
      // second one leaves the command's session and process group. A command that is not
      // stopped gets 20 s, so a sleep left holding its output fails the test without hanging it.
      const std::string tag = std::to_string(::getpid()) + std::to_string(++round);
      const std::vector<std::vector<std::string>> sleeps = {
          {"sleep", "1" + tag}, {"sleep", "2" + tag}, {"sleep", "3" + tag}};
      const std::string command = "sleep " + sleeps[0][1] + " & setsid sleep " + sleeps[1][1] +
                                  " & echo started" +
                                  (c.end == End::finish ? "" : "; sleep " + sleeps[2][1]);
      std::stop_source stop;
      auto running = std::async(std::launch::async, [&] {
        return outcome(
            run_command(Json{{"command", command}, {"timeout", c.end == End::time_out ? 5 : 20}},
                        stop.get_token(), confined(mode)));
      });
      if (c.end != End::finish) {
        std::size_t seen = 0;
        for (int i = 0; i < 400 && seen < sleeps.size(); ++i) {
          seen = 0;
          for (const auto& argv : sleeps) seen += processes_running(argv).empty() ? 0 : 1;
          if (seen < sleeps.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(seen, sleeps.size()) << "the command did not start";
      }
      if (c.end == End::stop) stop.request_stop();
      EXPECT_EQ(running.get(), c.expected);
      EXPECT_TRUE(none_left(sleeps)) << "a process of the command outlived the run";
      EXPECT_TRUE(no_children_left());
    }
  }
}

// Nothing of this needs a working bubblewrap: every refusal comes before or instead of the
// command.
TEST_F(ShellSandboxTest, ARefusedSandboxRunsNothing) {
  const fs::path marker = workspace / "ran";
  const Json touch{{"command", "touch '" + marker.string() + "'"}};
  write_program(workspace / "a-file", "");

  // Stand-ins for bwrap, first on PATH: how bubblewrap fails on a machine that does not let it
  // set a sandbox up.
  struct FakeBwrap {
    const char* why;
    std::string script;  // empty: no bwrap on PATH at all
    std::string expected;
  };
  const std::string status_fd =
      "while [ $# -gt 0 ]; do [ \"$1\" = --json-status-fd ] && fd=$2; shift; done\n";
  const FakeBwrap fake_bwraps[] = {
      {"no user namespaces: bubblewrap fails before it forks",
       "#!/bin/sh\necho 'bwrap: No permissions to create new namespace, likely because the "
       "kernel does not allow non-privileged user namespaces.' >&2\nexit 1\n",
       "The shell sandbox could not start (bwrap: No permissions to create new namespace, likely "
       "because the kernel does not allow non-privileged user namespaces.): the command was not "
       "run"},
      {"a mount refused after the fork: the child's pid is reported, its end is not",
       "#!/bin/sh\n" + status_fd +
           "eval \"echo '{ \\\"child-pid\\\": 42 }' >&$fd\"\n"
           "echo 'bwrap: Failed to make / slave: Permission denied' >&2\nexit 1\n",
       "The shell sandbox could not start (bwrap: Failed to make / slave: Permission denied): the "
       "command was not run"},
      {"a bwrap that says nothing and ends well still ran nothing", "#!/bin/sh\nexit 0\n",
       "The shell sandbox could not start (bwrap ended with status 0): the command was not run"},
      {"not installed", "",
       "The shell sandbox could not start (bwrap is not installed: it comes with the bubblewrap "
       "package): the command was not run"},
  };
  for (const auto& fake : fake_bwraps) {
    TempDir bin;
    std::string path = bin.path().string();
    if (!fake.script.empty()) {
      write_program(bin / "bwrap", fake.script);
      path += ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    }
    PathSetting setting(path);
    for (const ShellSandbox mode : {ShellSandbox::workspace, ShellSandbox::isolated}) {
      EXPECT_EQ(outcome(run_command(touch, {}, confined(mode))), "error: " + fake.expected)
          << fake.why << " / " << mode_name(mode);
    }
  }

  struct BadWorkspace {
    fs::path folder;
    std::string expected;
  };
  const std::string choose = ": choose a workspace folder in Settings (the command was not run)";
  const BadWorkspace bad_workspaces[] = {
      {"", "The shell sandbox needs a workspace folder" + choose},
      {"relative/folder",
       "The workspace folder 'relative/folder' is not the full path of an existing folder" +
           choose},
      {workspace / "missing", "The workspace folder '" + (workspace / "missing").string() +
                                  "' is not the full path of an existing folder" + choose},
      {workspace / "a-file", "The workspace folder '" + (workspace / "a-file").string() +
                                 "' is not the full path of an existing folder" + choose},
      // the data directory's cover would hide it
      {data_dir, "The workspace folder '" + data_dir.string() +
                     "' lies inside Pavonix's data directory" + choose},
  };
  for (const auto& bad : bad_workspaces) {
    for (const ShellSandbox mode : {ShellSandbox::workspace, ShellSandbox::isolated}) {
      EXPECT_EQ(outcome(run_command(touch, {}, ShellConfinement{mode, bad.folder, data_dir})),
                "error: " + bad.expected)
          << bad.folder << " / " << mode_name(mode);
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_children_left());
}

// The preferences reach a chat turn: the same tool call writes outside the workspace only while
// the sandbox is off, and a sandbox without a workspace folder answers the refusal.
TEST(ShellSandboxTurn, TheStoredPreferencesConfineTheTurnsCommands) {
  SKIP_WITHOUT_USER_NAMESPACES();
  TempDir workspace;
  OutsideDir outside;
  test::FakeModelService service;
  test::AppFixture app(service);
  app.run_tools_without_asking();
  app.offer_operations();
  // Writes outside the workspace, inside it, and looks for the database.
  const std::string command = "touch '" + (outside / "x").string() + "' 2>/dev/null; echo $?; " +
                              "touch '" + (workspace / "y").string() + "'; echo $?; test -e '" +
                              (app.data_dir() / "pavonix.db").string() + "'; echo $?";
  Json tool_call = Json::parse(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"run_command"}}]}}]})");
  tool_call["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] =
      Json{{"command", command}}.dump();

  struct Case {
    Json preferences;
    std::string result;
  };
  const Case cases[] = {
      {Json{{"shellSandbox", "workspace"}, {"workspaceFolder", workspace.path().string()}},
       R"({"exit_code":0,"stderr":"","stdout":"1\n0\n1\n"})"},
      {Json{{"shellSandbox", "off"}}, R"({"exit_code":0,"stderr":"","stdout":"0\n0\n0\n"})"},
      {Json{{"shellSandbox", "isolated"}, {"workspaceFolder", ""}},
       "Error: The shell sandbox needs a workspace folder: choose a workspace folder in Settings "
       "(the command was not run)"},
  };
  for (const auto& c : cases) {
    fs::remove(outside / "x");
    fs::remove(workspace / "y");
    ASSERT_TRUE(app.invoke("preferences_update", Json{{"preferences", c.preferences}}.dump()));
    service.enqueue(test::routed_to({"Ops"}));
    service.enqueue(test::ScriptedResponse::sse({tool_call.dump()}));
    service.enqueue(
        test::ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"Done."}}]})"}));
    auto channel = app.chat("run it");
    const std::string expected = ai::to_json_text(ai::event::ToolResult{"c1", c.result});
    const auto events = channel->events_without_tokens();
    EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end())
        << c.preferences.dump() << "\n"
        << testing::PrintToString(events);
  }
}

}  // namespace
}  // namespace pavonix::tools
