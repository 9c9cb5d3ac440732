#include "sandbox/policy.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace pavonix::sandbox {
namespace {

using platform::Json;

std::string refusal(const SandboxPolicy& policy, std::string_view type, const Json& arguments) {
  auto verdict = policy.validate(type, arguments);
  return verdict ? std::string("passes") : verdict.error().message;
}

Json shell_call(std::string command) {
  return Json{{"command", std::move(command)}};
}

TEST(SandboxPolicy, DefaultHoldsTheFivePatternsInOrder) {
  const std::vector<std::string> expected = {"rm -rf /", "sudo", "mkfs", "dd if=", ":(){ :|:& };:"};
  EXPECT_EQ(SandboxPolicy::default_policy().blocked_commands, expected);
}

TEST(SandboxPolicy, ShellCommandsAreMatchedAsPlainCaseSensitiveSubstrings) {
  const auto policy = SandboxPolicy::default_policy();
  struct Case {
    const char* command;
    const char* expected;
  };
  const Case cases[] = {
      {"rm -rf /", "Blocked command: contains forbidden pattern 'rm -rf /'"},
      // the pattern is a prefix of the path
      {"rm -rf /tmp/build", "Blocked command: contains forbidden pattern 'rm -rf /'"},
      {"rm -rf ./build", "passes"},
      // no normalisation of spaces
      {"rm  -rf /", "passes"},
      {"echo sudoku", "Blocked command: contains forbidden pattern 'sudo'"},
      {"SUDO ls", "passes"},
      // the first pattern in list order is named, not the first in the text
      {"dd if=/dev/zero of=x; sudo ls", "Blocked command: contains forbidden pattern 'sudo'"},
      {"sudo dd if=/dev/zero of=x", "Blocked command: contains forbidden pattern 'sudo'"},
      {"mkfs.ext4 /dev/sda1", "Blocked command: contains forbidden pattern 'mkfs'"},
      {"dd if=/dev/zero of=x", "Blocked command: contains forbidden pattern 'dd if='"},
      {"dd  if=/dev/zero", "passes"},
      {":(){ :|:& };:", "Blocked command: contains forbidden pattern ':(){ :|:& };:'"},
      {"x; :(){ :|:& };: ", "Blocked command: contains forbidden pattern ':(){ :|:& };:'"},
      // a differently spaced fork bomb is not the pattern
      {":(){ :|: & };:", "passes"},
      {"ls -la", "passes"},
      {"", "passes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(policy, "shell", shell_call(c.command)), c.expected) << c.command;
  }
}

TEST(SandboxPolicy, ShellCallsWithoutTextCommandAreRefused) {
  const auto policy = SandboxPolicy::default_policy();
  const Json cases[] = {
      Json::object(),
      Json{{"command", 5}},
      Json{{"command", nullptr}},
      Json{{"command", Json::array({"ls"})}},
      Json{{"cmd", "ls"}},
      Json::array({"sudo ls"}),
      Json("sudo ls"),
      Json(nullptr),
  };
  for (const auto& arguments : cases) {
    EXPECT_EQ(refusal(policy, "shell", arguments), "Missing 'command' argument")
        << arguments.dump();
  }
}

TEST(SandboxPolicy, OtherToolTypesPassWhateverTheyCarry) {
  const auto policy = SandboxPolicy::default_policy();
  // The type is compared exactly: only "shell" is tested.
  for (const char* type : {"file_read", "file_write", "http", "Shell", "bash", ""}) {
    EXPECT_EQ(refusal(policy, type, shell_call("sudo rm -rf /")), "passes") << type;
    EXPECT_EQ(refusal(policy, type, Json::array()), "passes") << type;
  }
}

TEST(SandboxPolicy, OnlyFileToolsWithATextPathAreHeldToTheDataDirectory) {
  test::TempDir dir;
  auto policy = SandboxPolicy::default_policy();
  policy.data_dir = dir.path();
  const std::string inside = (dir / "pavonix.db").string();
  const std::string refused = "Blocked path: '" + inside +
                              "' leads into Pavonix's data directory, which is off limits to tools";
  const Json call{{"path", inside}, {"url", "http://127.0.0.1:1/"}, {"command", "cat " + inside}};
  EXPECT_EQ(refusal(policy, "file_read", call), refused);
  EXPECT_EQ(refusal(policy, "file_write", call), refused);
  // Shell commands are not confined by this rule; HTTP requests reach no files.
  for (const char* type : {"shell", "http", "File_read", ""}) {
    EXPECT_EQ(refusal(policy, type, call), "passes") << type;
  }
  // Without a usable path the operation itself refuses the call.
  const Json unusable[] = {Json::object(), Json{{"path", 5}}, Json{{"path", ""}},
                           Json{{"path", inside + std::string("\0", 1)}}, Json::array({inside})};
  for (const Json& arguments : unusable) {
    EXPECT_EQ(refusal(policy, "file_read", arguments), "passes") << arguments.dump();
  }
  // No data directory: nothing is protected.
  EXPECT_EQ(refusal(SandboxPolicy::default_policy(), "file_read", call), "passes");
}

TEST(SandboxPolicy, EmptyPatternRefusesEveryShellCommand) {
  const SandboxPolicy policy{{"never", ""}};
  EXPECT_EQ(refusal(policy, "shell", shell_call("ls")),
            "Blocked command: contains forbidden pattern ''");
  EXPECT_EQ(refusal(SandboxPolicy{}, "shell", shell_call("sudo")), "passes");
}

TEST(SandboxPolicy, ValidatesFromManyThreadsAtOnce) {
  const auto policy = SandboxPolicy::default_policy();
  std::vector<std::jthread> threads;
  std::vector<int> refused(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (!policy.validate("shell", shell_call(i % 2 ? "sudo ls" : "ls"))) ++refused[t];
      }
    });
  }
  threads.clear();
  for (int count : refused) EXPECT_EQ(count, 500);
  EXPECT_EQ(policy.blocked_commands.size(), 5u);
}

TEST(SandboxPolicy, ShellPreferencesSetTheConfinementAndNothingElse) {
  SandboxPolicy base = SandboxPolicy::default_policy();
  base.data_dir = "/data";
  base.shell_sandbox = ShellSandbox::workspace;
  base.workspace_folder = "/before";
  base.sandbox_env = {"BEFORE"};
  struct Case {
    const char* preferences;
    ShellSandbox mode;
    const char* folder;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      // what storage::load_preferences answers
      {R"({"askBeforeTools":true,"shellSandbox":"off","workspaceFolder":"","sandboxEnv":[]})",
       ShellSandbox::off,
       "",
       {}},
      {R"({"shellSandbox":"isolated","workspaceFolder":"/home/me/work","sandboxEnv":["A","B"]})",
       ShellSandbox::isolated,
       "/home/me/work",
       {"A", "B"}},
      {R"({"shellSandbox":"workspace","workspaceFolder":"/w"})",
       ShellSandbox::workspace,
       "/w",
       {"BEFORE"}},
      // a missing member or one of another type or value leaves the policy's own
      {R"({"workspaceFolder":"/w"})", ShellSandbox::workspace, "/w", {"BEFORE"}},
      {R"({"shellSandbox":"on","workspaceFolder":5,"sandboxEnv":["A",1]})",
       ShellSandbox::workspace,
       "/before",
       {"BEFORE"}},
      {R"({"shellSandbox":null,"sandboxEnv":"A"})", ShellSandbox::workspace, "/before", {"BEFORE"}},
      {R"([])", ShellSandbox::workspace, "/before", {"BEFORE"}},
  };
  for (const auto& c : cases) {
    const SandboxPolicy policy =
        with_shell_preferences(base, platform::OrderedJson::parse(c.preferences));
    EXPECT_EQ(policy.shell_sandbox, c.mode) << c.preferences;
    EXPECT_EQ(policy.workspace_folder, c.folder) << c.preferences;
    EXPECT_EQ(policy.sandbox_env, c.env) << c.preferences;
    EXPECT_EQ(policy.blocked_commands, base.blocked_commands) << c.preferences;
    EXPECT_EQ(policy.data_dir, base.data_dir) << c.preferences;
  }
}

}  // namespace
}  // namespace pavonix::sandbox
