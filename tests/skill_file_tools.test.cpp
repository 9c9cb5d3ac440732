// read_skill_file and run_skill_script: a skill's files read and its scripts run through the
// same steps as every tool call (policy, approval, confinement, cancellation), never reaching
// outside the skill's folder, not even through links made after the tools were offered.
#include "tools/skill_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skills/skill_file_tools.hpp"
#include "support/app_fixture.hpp"
#include "support/child_process.hpp"
#include "support/scripted_answers.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor.hpp"

namespace pavonix::tools {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using test::read_file_bytes;
using test::TempDir;
using test::write_file_bytes;

// Flattens a Result into one text so each expectation compares a single string: a value comes back
// as is, and an error becomes "error: " plus its message. The error kind is lost here, so the
// cancellation test checks the Result itself.
std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

// The id "c1" and type "function" are fixed. The arguments are serialized to JSON text, as a model
// sends them, so the executor has to parse them just as it would for a real call.
records::ToolCall call(std::string name, const Json& arguments) {
  return records::ToolCall{"c1", "function",
                           records::FunctionCall{std::move(name), arguments.dump()}};
}

// Parent folders are made first so a script can be the first file under scripts/. The default
// owner_all gives the owner read, write and execute. Passing owner_read | owner_write instead
// leaves a file with no x bit, which the noexec case relies on.
void write_script(const fs::path& path, const std::string& text,
                  fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  write_file_bytes(path, text);
  fs::permissions(path, perms);
}

// The shell's result object of a script that ended with `exit_code`.
std::string shell_result(int exit_code, const std::string& out, const std::string& err = "") {
  // Expectations compare whole strings, so this dump has to match the tool's own serialization
  // byte for byte, key order included.
  return Json{{"exit_code", exit_code}, {"stderr", err}, {"stdout", out}}.dump();
}

// A skill's folder as an import leaves it, a file outside it, and the tools of the skill as a
// turn offers them.
class SkillFileTools : public ::testing::Test {
 protected:
  // references/tool.sh is executable but sits outside scripts/, to show that execute permission
  // alone does not let a file run. show.sh prints its working folder, then each argument in
  // brackets. outside.txt is a sibling of the skill folder, so "../outside.txt" from the folder
  // names it.
  void SetUp() override {
    fs::create_directories(folder / "references" / "deep");
    write_file_bytes(folder / "SKILL.md", "# Files\n");
    write_file_bytes(folder / "references" / "guide.md", "the guide\n");
    write_file_bytes(folder / "references" / "deep" / "notes.md", "deep notes\n");
    write_script(folder / "references" / "tool.sh", "#!/bin/sh\necho not a script\n");
    write_script(folder / "scripts" / "show.sh",
                 "#!/bin/sh\npwd\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    write_script(folder / "scripts" / "plain.py", "print('no interpreter line')\n");
    write_script(folder / "scripts" / "noexec.sh", "#!/bin/sh\necho ran\n",
                 fs::perms::owner_read | fs::perms::owner_write);
    write_file_bytes(root / "outside.txt", "secret\n");
  }

  // Goes through execute_tool_call with the fixture's policy and map, the same entry point a turn
  // uses. Argument parsing and error wording are therefore tested as a turn sees them.
  std::string run(const std::string& name, const Json& arguments) {
    return outcome(execute_tool_call(call(name, arguments), policy, map));
  }

  // Only id, name and folder are set; the id is derived from the name, so "Files" gets "Files-id".
  records::Skill skill_at(const std::string& name, const fs::path& where) const {
    records::Skill skill;
    skill.id = name + "-id";
    skill.name = name;
    skill.folder = where.string();
    return skill;
  }

  // Members are initialized in declaration order. folder needs root, and map's initializer needs
  // folder, so this order must be kept.
  TempDir root;
  fs::path folder = root / "skill";
  sandbox::SandboxPolicy policy = sandbox::SandboxPolicy::default_policy();
  // With the single skill "Files" offered, the tests reach its tools as read_skill_file and
  // run_skill_script. When two skills are offered, the names carry a per-skill prefix such as
  // files_run_skill_script.
  SkillToolMap map =
      build_skill_tool_map(skills::offer_skill_file_tools({skill_at("Files", folder)}));
};

TEST_F(SkillFileTools, ReadSkillFileAnswersFilesInsideTheFolderOnly) {
  // Made after the tools were offered: what counts is where the name leads when it is read.
  fs::create_symlink("../SKILL.md", folder / "references" / "link-inside.md");
  fs::create_symlink(root / "outside.txt", folder / "references" / "link-out.txt");
  fs::create_symlink("../../outside.txt", folder / "references" / "link-up.txt");
  fs::create_directories(folder / "assets");
  fs::create_symlink("/", folder / "assets" / "root");
  // The temporary root differs on each run, so the absolute path and its expected message are
  // built at run time.
  const std::string absolute = (root / "outside.txt").string();
  // This is the shared tail of errors for names that only turn out to lead outside once they are
  // opened. Names refused from their text alone get a "Blocked path" error instead.
  const std::string escaped = "it leads outside the skill's folder";
  struct Case {
    std::string path;
    std::string expected;
    const char* why;
  };
  // The first four cases succeed. `..` that climbs out and absolute names are refused from the
  // text of the name. Links pass that check because the name itself stays inside, so they are
  // caught while reading and fail with "Failed to read file".
  const Case cases[] = {
      {"SKILL.md", "# Files\n", "at the top of the folder"},
      {"references/deep/notes.md", "deep notes\n", "nested"},
      {"references/../SKILL.md", "# Files\n", "a `..` that stays inside"},
      {"references/link-inside.md", "# Files\n", "a link that stays inside is followed"},
      {"../outside.txt", "error: Blocked path: '../outside.txt' leads outside the skill's folder",
       "`..` out"},
      {"references/../../outside.txt",
       "error: Blocked path: 'references/../../outside.txt' leads outside the skill's folder",
       "`..` out after a name"},
      {absolute,
       "error: Blocked path: '" + absolute +
           "' is absolute; a skill's files are named from its folder",
       "absolute"},
      {"references/link-out.txt",
       "error: Failed to read file 'references/link-out.txt': " + escaped,
       "a link to an absolute path outside"},
      {"references/link-up.txt", "error: Failed to read file 'references/link-up.txt': " + escaped,
       "a relative link that climbs out"},
      {"assets/root/etc/hostname",
       "error: Failed to read file 'assets/root/etc/hostname': " + escaped,
       "a folder link to / on the way"},
      {"references", "error: Failed to read file 'references': it is a folder, not a file",
       "a folder"},
      {"missing.md", "error: Failed to read file 'missing.md': No such file or directory",
       "missing"},
  };
  // Each case's `why` is attached to a failed expectation, so a failure names the case.
  for (const Case& c : cases) {
    EXPECT_EQ(run("read_skill_file", Json{{"path", c.path}}), c.expected) << c.why;
  }
}

TEST_F(SkillFileTools, WhatIsReadIsTheFileThatWasChecked) {
  // The checked handle is taken first, so the swap below happens after the check but before the
  // read.
  auto checked = open_skill_file(folder, "references/guide.md");
  ASSERT_TRUE(checked) << checked.error().message;
  // Swapped for a link out between the check and the read.
  fs::remove(folder / "references" / "guide.md");
  fs::create_symlink(root / "outside.txt", folder / "references" / "guide.md");
  // The original contents come back, so the read uses what was opened at check time rather than
  // opening the name again.
  EXPECT_EQ(outcome(read_checked_file(*checked)), "the guide\n");
  // A fresh call by name now meets the link and refuses it.
  EXPECT_EQ(run("read_skill_file", Json{{"path", "references/guide.md"}}),
            "error: Failed to read file 'references/guide.md': it leads outside the skill's "
            "folder");
}

TEST_F(SkillFileTools, ScriptsRunInTheFolderWithTheirArgumentsAsGiven) {
  // Shell metacharacters, "$HOME", "*" and an empty string must each come back verbatim on their
  // own bracketed line. That shows each one reaches the script as a separate argument, with no
  // shell expanding or splitting it; the empty string gives "[]".
  const Json arguments = {{"script", "scripts/show.sh"},
                          {"args", {"two words; echo injected", "$HOME", "*", ""}}};
  EXPECT_EQ(run("run_skill_script", arguments),
            shell_result(0, fs::canonical(folder).string() +
                                "\n[two words; echo injected]\n[$HOME]\n[*]\n[]\n"));
}

TEST_F(SkillFileTools, OnlyRunnableScriptsUnderScriptsRun) {
  // A second skill whose scripts/ is a link to /; both skills' tools are offered apart.
  const fs::path rooted = root / "rooted";
  fs::create_directories(rooted);
  // The fixture's map is replaced so both skills' tools exist, under their prefixed names.
  map = build_skill_tool_map(
      skills::offer_skill_file_tools({skill_at("Files", folder), skill_at("Rooted", rooted)}));
  // Made after the tools were offered.
  fs::create_symlink("/usr/bin/id", folder / "scripts" / "to-id");
  // This target is a real executable of the same skill, but it lies outside scripts/.
  fs::create_symlink("../references/tool.sh", folder / "scripts" / "to-references");
  fs::create_symlink("/", rooted / "scripts");
  const std::string run_files = "files_run_skill_script";
  struct Case {
    std::string tool;
    Json arguments;
    std::string expected;
    const char* why;
  };
  // "Blocked script" and "Blocked path" come from the name's text alone. The #! and permission
  // errors come from the file's contents and mode. "leads outside" errors come from resolving
  // links, whether the link is the script or a folder on the way. The last two cases check
  // argument shapes.
  const Case cases[] = {
      {run_files,
       {{"script", "scripts/show.sh"}, {"args", {"x"}}},
       shell_result(0, fs::canonical(folder).string() + "\n[x]\n"),
       "runs"},
      {run_files,
       {{"script", "SKILL.md"}},
       "error: Blocked script: 'SKILL.md' is not a file under scripts/; only the skill's scripts "
       "can be run",
       "not under scripts/"},
      {run_files,
       {{"script", "scripts/../references/tool.sh"}},
       "error: Blocked script: 'scripts/../references/tool.sh' is not a file under scripts/; only "
       "the skill's scripts can be run",
       "`..` out of scripts/"},
      {run_files,
       {{"script", "/usr/bin/id"}},
       "error: Blocked path: '/usr/bin/id' is absolute; a skill's files are named from its folder",
       "absolute"},
      {run_files,
       {{"script", "scripts/plain.py"}},
       "error: scripts/plain.py has no #! line, so it cannot be run; its first line must name "
       "the program that runs it (for example #!/usr/bin/env python3)",
       "no #! line"},
      {run_files,
       {{"script", "scripts/noexec.sh"}},
       "error: Cannot run 'scripts/noexec.sh': it is not executable (its permissions lack x)",
       "no execute permission"},
      {run_files,
       {{"script", "scripts/to-id"}},
       "error: Cannot run 'scripts/to-id': it leads outside the skill's scripts/ folder",
       "a link to a program outside"},
      {run_files,
       {{"script", "scripts/to-references"}},
       "error: Cannot run 'scripts/to-references': it leads outside the skill's scripts/ folder",
       "a link to a file of the folder outside scripts/"},
      {"rooted_run_skill_script",
       {{"script", "scripts/usr/bin/id"}},
       "error: Cannot run 'scripts/usr/bin/id': it leads outside the skill's folder",
       "scripts/ itself a link out"},
      {run_files,
       {{"script", "scripts/missing.sh"}},
       "error: Cannot run 'scripts/missing.sh': No such file or directory",
       "missing"},
      {run_files,
       {{"script", "scripts/show.sh"}, {"args", "x y"}},
       "error: Invalid 'args' argument: a list of texts is expected",
       "args as one text"},
      {run_files, Json::object(), "error: Missing 'script' argument", "no script"},
  };
  // The tool name comes from each case because the "scripts/ itself a link out" case calls the
  // second skill's tool.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.tool, c.arguments), c.expected) << c.why;
  }
}

TEST_F(SkillFileTools, WhatRunsIsTheScriptThatWasChecked) {
  struct Case {
    const char* swap;
    void (*make)(const fs::path& script);
  };
  const Case cases[] = {
      {"another script renamed over it",
       [](const fs::path& script) {
         // Renaming over the script puts a different file under the same name.
         const fs::path other = script.parent_path() / "other.sh";
         write_script(other, "#!/bin/sh\necho swapped\n");
         fs::rename(other, script);
       }},
      {"a link to a program outside",
       [](const fs::path& script) {
         fs::remove(script);
         fs::create_symlink("/usr/bin/id", script);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swap);
    // The script is rewritten at the start of each case because the previous case's swap replaced
    // it.
    write_script(folder / "scripts" / "show.sh",
                 "#!/bin/sh\npwd\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    // Checking opens the script now; the swap after this point must not change what runs.
    auto checked = open_skill_script(folder, "scripts/show.sh");
    ASSERT_TRUE(checked) << checked.error().message;
    // The swap changes what the name points to; the checked handle still refers to the file that
    // was opened.
    c.make(folder / "scripts" / "show.sh");
    // The expected output is show.sh's original output, not "swapped" and not the output of id, so
    // the run used the checked file.
    EXPECT_EQ(outcome(run_checked_script(*checked, {"x"}, folder, 30)),
              shell_result(0, fs::canonical(folder).string() + "\n[x]\n"));
  }
}

TEST_F(SkillFileTools, AStopKillsTheRunningScript) {
  const fs::path started = root / "started";
  // The script writes its own process id, followed by a newline, into the file named by its first
  // argument, then sleeps. That lets the test find the process and know it has started.
  write_script(folder / "scripts" / "wait.sh", "#!/bin/sh\necho $$ > \"$1\"\nsleep 600\n");
  std::stop_source stop;
  // The call runs on another thread with the stop token, so this thread can request the stop while
  // the script is still running.
  auto running = std::async(std::launch::async, [&] {
    return execute_tool_call(
        call("run_skill_script", {{"script", "scripts/wait.sh"}, {"args", {started.string()}}}),
        policy, map, stop.get_token());
  });
  // Waits for the script to say it runs, however long that takes.
  std::string pid_text;
  // echo ends the id with a newline, so a read that is empty or lacks the newline is partial and
  // is tried again.
  while (pid_text.empty() || pid_text.back() != '\n') {
    // If the call finished before the id appeared, it failed early; its outcome is printed rather
    // than waiting forever.
    ASSERT_NE(running.wait_for(std::chrono::milliseconds(1)), std::future_status::ready)
        << outcome(running.get());
    pid_text = read_file_bytes(started);
  }
  stop.request_stop();
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  // Killed and reaped.
  EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Why bubblewrap cannot set up a sandbox here, or nullopt when it can.
std::optional<std::string> why_no_sandbox() {
  // Bubblewrap is probed by bind-mounting / read-only, unsharing the network and running `true`. A
  // nonzero exit means no sandbox can be made, and its stderr explains why.
  const auto probe = test::run_program({"/bin/sh", "-c", "bwrap --ro-bind / / --unshare-net true"});
  if (probe.exit_code == 0) return std::nullopt;
  return "bubblewrap cannot create a sandbox on this machine: " + probe.err;
}

TEST(SkillScriptSandbox, AConfinedScriptSeesItsFolderReadOnlyAndNothingElseOfTheDataDirectory) {
  if (auto why = why_no_sandbox()) GTEST_SKIP() << *why;
  TempDir data_dir;
  TempDir workspace;
  // The data directory holds a file beside skill-files; the script must not see it.
  write_file_bytes(data_dir / "pavonix.db", "secret");
  const fs::path folder = data_dir / "skill-files" / "skill-id";
  fs::create_directories(folder / "references");
  write_file_bytes(folder / "references" / "guide.md", "the guide\n");
  // The script prints its folder, reads a reference, lists the data directory and its skill-files,
  // and tries to write. Each line of output shows one part of what the sandbox lets it see.
  write_script(folder / "scripts" / "look.sh",
               "#!/bin/sh\npwd\ncat references/guide.md\nls \"$1\" \"$1/skill-files\"\n"
               "touch made 2>/dev/null && echo wrote || echo read-only\n");
  const ShellConfinement confinement{sandbox::ShellSandbox::workspace, workspace.path(),
                                     data_dir.path()};
  const Json arguments = {{"script", "scripts/look.sh"}, {"args", {data_dir.path().string()}}};
  const fs::path real = fs::canonical(folder);
  // The listing shows only skill-files in the data directory and only skill-id under it, and the
  // write fails. So the script sees its own folder, read-only, and nothing else of the data
  // directory.
  EXPECT_EQ(outcome(run_skill_script(arguments, folder, {}, confinement)),
            shell_result(0, real.string() + "\nthe guide\n" + data_dir.path().string() +
                                ":\nskill-files\n\n" + data_dir.path().string() +
                                "/skill-files:\nskill-id\nread-only\n"));
  // The file is also absent from the real folder, so the write did not go anywhere outside the
  // sandbox either.
  EXPECT_FALSE(fs::exists(folder / "made"));
}

}  // namespace
}  // namespace pavonix::tools

namespace pavonix::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Stores a skill called `name` and gives it the folder `folder`, as loading an imported skill
// does.
void add_skill_with_files(AppFixture& app, const std::string& name, const fs::path& folder) {
  // The skill_create payload carries no folder. The folder is set afterwards by finding the stored
  // skill by name and updating that registry entry.
  const Json skill = {{"name", name},
                      {"description", name + " things"},
                      {"systemPrompt", "Use the files."},
                      {"tools", Json::array()}};
  auto created = app.invoke("skill_create", Json{{"skill", skill}}.dump());
  ASSERT_TRUE(created) << created.error().message;
  app.state().registry->modify([&](skills::SkillRegistry& registry) {
    auto found = registry.find_by_name(name);
    ASSERT_TRUE(found);
    found->folder = folder.string();
    registry.update(*found);
  });
}

// A folder whose script scripts/who.sh prints `word` and its arguments.
fs::path folder_saying(const TempDir& root, const std::string& word) {
  const fs::path folder = root / word;
  fs::create_directories(folder / "scripts");
  // The script runs from its own folder, so dirname of $PWD is the shared root. Each run appends
  // to root/<word>.log, which lets a test tell whether the script ran at all.
  write_file_bytes(folder / "scripts" / "who.sh",
                   "#!/bin/sh\necho " + word + " \"$@\"\necho ran >> \"$(dirname \"$PWD\")/" +
                       word + ".log\"\n");
  fs::permissions(folder / "scripts" / "who.sh", fs::perms::owner_all);
  write_file_bytes(folder / "SKILL.md", "# " + word + "\n");
  return folder;
}

// Events are parsed in the order they were recorded; only the data of events whose "event" field
// matches is kept.
std::vector<Json> events_named(const RecordingChannel& channel, const std::string& name) {
  std::vector<Json> found;
  for (const auto& event : channel.events_without_tokens()) {
    Json parsed = Json::parse(event);
    if (parsed["event"] == name) found.push_back(parsed["data"]);
  }
  return found;
}

TEST(SkillFileTurns, TwoSkillsWithFilesEachRunTheirOwnScript) {
  FakeModelService service;
  AppFixture app(service);
  // Tools run without approval here, so every call in the turn goes straight through.
  app.run_tools_without_asking();
  TempDir root;
  add_skill_with_files(app, "Alpha", folder_saying(root, "alpha"));
  add_skill_with_files(app, "Beta", folder_saying(root, "beta"));
  // Three replies are queued: routing to both skills, the tool calls, then the closing text.
  service.enqueue(routed_to({"Alpha", "Beta"}));
  service.enqueue(
      streamed_tool_calls({{"c1", "beta_run_skill_script", {{"script", "scripts/who.sh"}}},
                           {"c2", "alpha_run_skill_script", {{"script", "scripts/who.sh"}}},
                           {"c3", "alpha_read_skill_file", {{"path", "SKILL.md"}}}}));
  service.enqueue(streamed_text("Both ran."));
  auto channel = app.chat("run both");

  std::vector<std::string> offered;
  // The second request is the one after routing, and it lists the tools offered to the model.
  const Json asked = request_json(service.requests().at(1));
  for (const auto& tool : asked["tools"]) {
    offered.push_back(tool["function"]["name"]);
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"alpha_read_skill_file", "alpha_run_skill_script",
                                               "beta_read_skill_file", "beta_run_skill_script"}));
  std::vector<std::string> results;
  for (const Json& result : events_named(*channel, "toolResult"))
    results.push_back(result["result"]);
  // Results follow the call order c1, c2, c3. Each script prints only its own word, so each
  // prefixed tool used its own skill's folder.
  EXPECT_EQ(results, (std::vector<std::string>{
                         Json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "beta\n"}}.dump(),
                         Json{{"exit_code", 0}, {"stderr", ""}, {"stdout", "alpha\n"}}.dump(),
                         "# alpha\n"}));
}

// The request the turn waits on, once it is listed; null when the turn ended without asking.
Json wait_for_question(AppFixture& app, const std::string& task_id,
                       const RecordingChannel& channel) {
  // Polls the task list every millisecond for up to 20 seconds and returns the first pending
  // approval of this task.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto listed = app.invoke("task_list", "{}");
    if (listed) {
      for (const auto& task : *listed) {
        if (task["id"] == task_id && !task["pendingApprovals"].empty()) {
          return Json::parse(task["pendingApprovals"][0].dump());
        }
      }
    }
    // A finished channel with nothing pending means the turn ended without asking, so waiting
    // longer would be pointless.
    if (channel.done()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the turn neither asked nor ended";
  return nullptr;
}

TEST(SkillFileTurns, TheUserIsAskedWithTheScriptItsArgumentsAndTheSkill) {
  FakeModelService service;
  AppFixture app(service);
  TempDir root;
  add_skill_with_files(app, "Alpha", folder_saying(root, "alpha"));
  struct Case {
    std::string name;
    Json arguments;
    std::string tool_type;
    std::string target;
    std::string decision;
    std::string result;
  };
  // The script's target is shell-quoted with each argument in single quotes. A quote inside an
  // argument becomes '\'', so "it's" shows as 'it'\''s'.
  const Case cases[] = {
      {"run_skill_script",
       {{"script", "scripts/who.sh"}, {"args", {"two words", "it's"}}},
       "skill_script",
       R"(scripts/who.sh 'two words' 'it'\''s')",
       "deny",
       "Error: The user denied this tool call"},
      {"read_skill_file", {{"path", "SKILL.md"}}, "skill_file", "SKILL.md", "once", "# alpha\n"},
  };
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own conversation and channel, so its events stay separate from the other
    // case's.
    const std::string channel_name = "ask" + std::to_string(turn++);
    service.enqueue(routed_to({"Alpha"}));
    service.enqueue(streamed_tool_calls({{"c1", c.name, c.arguments}}));
    service.enqueue(streamed_text("Done."));
    auto started = app.invoke(
        "chat_send",
        Json{{"message", "go"}, {"conversationId", channel_name}, {"onEvent", channel_name}}
            .dump());
    ASSERT_TRUE(started) << started.error().message;
    auto channel = app.channels().get(channel_name);
    Json question = wait_for_question(app, (*started)["taskId"].get<std::string>(), *channel);
    ASSERT_FALSE(question.is_null());
    EXPECT_EQ(question["name"], c.name);
    EXPECT_EQ(question["skill"], "Alpha");
    EXPECT_EQ(question["toolType"], c.tool_type);
    EXPECT_EQ(question["target"], c.target);
    ASSERT_TRUE(
        app.invoke("tool_approve",
                   Json{{"approvalId", question["approvalId"]}, {"decision", c.decision}}.dump()));
    ASSERT_TRUE(channel->wait_for_done());
    auto results = events_named(*channel, "toolResult");
    // Exactly one toolResult must arrive: the denial's error in one case, the file's text in the
    // other.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["result"], c.result);
  }
  // The denied script never ran.
  EXPECT_FALSE(fs::exists(root / "alpha.log"));
}

}  // namespace
}  // namespace pavonix::test
