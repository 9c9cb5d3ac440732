/*
 * Tests the tool executor: how build_skill_tool_map keys each skill's tools by the name they are
 * offered under, how prepare_tool_call and execute_tool_call check a model's call in a fixed order
 * (JSON parse, name lookup, command policy, the operation's own checks), fill in defaults, route
 * MCP tools, honour a stop token, keep file tools out of the data directory and run from several
 * threads at once. Small builders make ToolCall, SkillTool and Skill records. The ToolExecutor
 * fixture holds the default sandbox policy and a map offering the four operations under their own
 * names. Tests replace map_ or policy_ before calling run, which renders any result as a single
 * comparable string.
 */
#include "tools/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::tools {
namespace {

using platform::Json;
using test::read_file_bytes;
using test::TempDir;
using test::WorkingDirectory;
using test::write_file_bytes;

// The id and type are fixed because no test looks at them; only the function name and the raw
// argument text vary.
records::ToolCall call(std::string name, std::string arguments) {
  return records::ToolCall{"call_1", "function",
                           records::FunctionCall{std::move(name), std::move(arguments)}};
}

// What the JSON reader says about `text`.
std::string parse_error_of(std::string_view text) {
  // Expected messages are taken from the JSON reader itself, so the cases below do not depend on
  // its exact wording.
  auto document = platform::JsonDocument::parse(text);
  // "(parsed)" is returned for valid text, so a case expecting a parse error would fail visibly
  // rather than match an empty message.
  return document ? "(parsed)" : document.error().message;
}

std::string outcome(const Result<std::string>& result) {
  // Flattens success and failure into one string, with errors prefixed "error: ", so each check is
  // a single EXPECT_EQ against the expected text.
  return result ? *result : "error: " + result.error().message;
}

// Every built tool has the same description and an empty parameter object; defaults stay absent
// unless a test passes them.
records::SkillTool tool(std::string name, std::string type, std::optional<Json> defaults = {}) {
  return records::SkillTool{std::move(name), "a tool", std::move(type), Json::object(),
                            std::move(defaults)};
}

records::Skill skill(std::string name, std::vector<records::SkillTool> tools) {
  records::Skill s;
  s.name = std::move(name);
  s.tools = std::move(tools);
  return s;
}

// `tools` and a tool named after each of the four operations, as one skill offers them.
records::Skill with_operations(std::vector<records::SkillTool> tools) {
  // Each operation is offered as a tool whose name is the operation's own and whose type is the
  // matching tool type. They are appended after the caller's tools.
  for (const auto& [name, type] :
       {std::pair{"read_file", "file_read"}, std::pair{"write_file", "file_write"},
        std::pair{"run_command", "shell"}, std::pair{"http_request", "http"}}) {
    tools.push_back(tool(name, type));
  }
  return skill("ops", std::move(tools));
}

class ToolExecutor : public ::testing::Test {
 protected:
  // Runs without a stop token, so only the stop test exercises cancellation.
  std::string run(const std::string& name, const std::string& arguments) {
    return outcome(execute_tool_call(call(name, arguments), policy_, map_));
  }

  sandbox::SandboxPolicy policy_ = sandbox::SandboxPolicy::default_policy();
  // By default the four operations are runnable. Tests that want them unreachable must assign a
  // map that lacks them.
  SkillToolMap map_ = build_skill_tool_map({with_operations({})});
};

TEST(SkillToolMap, HoldsEveryToolUnderItsOfferedName) {
  EXPECT_TRUE(build_skill_tool_map({}).empty());
  EXPECT_TRUE(build_skill_tool_map({skill("no tools", {})}).empty());

  const auto map = build_skill_tool_map({
      skill("first", {tool("shared", "file_read", Json{{"path", "first"}}), tool("own", "http")}),
      skill("second", {tool("shared", "shell", Json{{"cwd", "/"}}), tool("Own", "file_write")}),
  });
  // Four entries: the shared name becomes two prefixed entries, while "own" and "Own" stay apart
  // because lookup is case-sensitive.
  ASSERT_EQ(map.size(), 4u);
  // A name two skills share is offered, and found, under each skill's short name.
  EXPECT_EQ(map.at("first_shared").tool_type, "file_read");
  EXPECT_EQ(map.at("first_shared").defaults, Json({{"path", "first"}}));
  EXPECT_EQ(map.at("second_shared").tool_type, "shell");
  EXPECT_EQ(map.at("second_shared").defaults, Json({{"cwd", "/"}}));
  EXPECT_EQ(map.at("own").tool_type, "http");
  // A tool built without defaults keeps an empty optional, not an empty object.
  EXPECT_FALSE(map.at("own").defaults);
  // names are case-sensitive
  EXPECT_EQ(map.at("Own").tool_type, "file_write");
}

// Where an MCP call goes is the tool's `mcp` member: not its name (even an operation's), not its
// arguments. The arguments are an object with the tool's defaults filled in.
TEST_F(ToolExecutor, McpToolsGoWhereTheirToolSays) {
  auto reader = tool("read_file", "mcp", Json{{"head", 2}});
  reader.mcp = records::McpToolRef{"fs", "read_text_file"};
  auto lister = tool("list_directory", "mcp");
  lister.mcp = records::McpToolRef{"fs", "list_directory"};
  auto notes = skill("Notes", {reader});
  notes.id = "skill-1";
  // The second list holds attached servers as skills, so the "fs" server's list_directory tool is
  // offered as "fs_list_directory".
  map_ = build_skill_tool_map({notes}, {skill("fs", {lister})});

  auto prepared =
      prepare_tool_call(call("read_file", R"({"path":"/a","server":"other"})"), policy_, map_);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->tool_type, "mcp");
  EXPECT_EQ(prepared->mcp, (records::McpToolRef{"fs", "read_text_file"}));
  // The call's own "path" and "server" are kept and "head" comes from the defaults. The call's
  // "server" member does not redirect the call, which still goes to fs.
  EXPECT_EQ(prepared->arguments, (Json{{"path", "/a"}, {"server", "other"}, {"head", 2}}));
  // The owner records the id of the skill that offered the tool.
  EXPECT_EQ(prepared->owner->skill_id, "skill-1");
  // call_target joins the server and tool of the MCP reference with a slash.
  EXPECT_EQ(call_target(*prepared), "fs/read_text_file");

  // An attached server's tool is offered as "server_tool" and has no skill behind it.
  auto attached = prepare_tool_call(call("fs_list_directory", "{}"), policy_, map_);
  ASSERT_TRUE(attached) << attached.error().message;
  EXPECT_EQ(attached->mcp, (records::McpToolRef{"fs", "list_directory"}));
  EXPECT_FALSE(attached->owner);
  // An attached server's tool is not reachable under its bare name.
  EXPECT_EQ(run("list_directory", "{}"), "error: Unknown tool: list_directory");

  // Non-object arguments are refused for MCP tools, even though "[1]" is valid JSON.
  EXPECT_EQ(run("read_file", "[1]"),
            "error: Invalid tool arguments: an MCP tool takes a JSON object");
  // Preparation succeeds for MCP tools, but execute_tool_call itself refuses to run them.
  EXPECT_EQ(run("read_file", "{}"), "error: MCP tools cannot run here");
}

TEST_F(ToolExecutor, ReportsTheFirstFaultInStepOrder) {
  // Tools with the type "Shell" or "bash" check that only the exact type "shell" triggers the
  // command policy.
  map_ = build_skill_tool_map(
      {with_operations({tool("capitalised", "Shell"), tool("basher", "bash"),
                        tool("lister", "shell"), tool("reader", "file_read")})});
  // The reader's message for empty text, computed once for the first case.
  const std::string empty_text_error = parse_error_of("");
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;
  };
  // Each case feeds text that would fail at several steps, so the expected message shows which
  // step is checked first.
  const Case cases[] = {
      // bad JSON comes before everything, whatever the name
      {"nope", "", "error: Invalid tool arguments: " + empty_text_error},
      {"run_command", R"({"command":"sudo ls"} x)",
       "error: Invalid tool arguments: " + parse_error_of(R"({"command":"sudo ls"} x)")},
      // then the name, before any policy test
      {"nope", R"({"command":"sudo ls"})", "error: Unknown tool: nope"},
      {"Run_Command", R"({"command":"ls"})", "error: Unknown tool: Run_Command"},
      // then the policy, for the operation's name and for skill tools of type "shell"
      {"run_command", R"({"command":"sudo ls"})",
       "error: Blocked command: contains forbidden pattern 'sudo'"},
      {"run_command", "[]", "error: Missing 'command' argument"},
      {"lister", R"({"command":"mkfs /dev/x"})",
       "error: Blocked command: contains forbidden pattern 'mkfs'"},
      // types other than exactly "shell" pass the policy and then fail as unknown
      {"capitalised", R"({"command":"sudo ls"})", "error: Unknown tool type: Shell"},
      {"basher", R"({"command":"sudo ls"})", "error: Unknown tool type: bash"},
      // last, the operation's own checks
      {"reader", R"({"command":"sudo ls"})", "error: Missing 'path' argument"},
      {"write_file", R"({"path":"x"})", "error: Missing 'content' argument"},
      {"http_request", R"({"url":"http://127.0.0.1:1/","method":"trace"})",
       "error: Unsupported HTTP method: TRACE"},
  };
  // Appending the name identifies the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.arguments), c.expected) << c.name;
}

TEST_F(ToolExecutor, RunsOfferedOperationsByTheirOwnNames) {
  TempDir dir;
  // The "sub" directory does not exist yet, so the write below must create it before the read can
  // return "hi".
  const std::string path = (dir / "sub" / "f.txt").string();
  // The path is dumped as a JSON string so any quotes or backslashes in it stay escaped.
  const std::string path_json = Json(path).dump();
  // The whitespace around the object is accepted. The reported count is bytes, 2 for "hi".
  EXPECT_EQ(run("write_file", R"( {"path":)" + path_json + R"(,"content":"hi"} )"),
            "Written 2 bytes to " + path);
  EXPECT_EQ(run("read_file", R"({"path":)" + path_json + "}"), "hi");
  // A non-zero exit status is an answer, not an error. The result object's members appear in
  // sorted key order.
  EXPECT_EQ(run("run_command", R"({"command":"echo x; exit 3"})"),
            R"({"exit_code":3,"stderr":"","stdout":"x\n"})");
}

// After a stop no operation starts, not even a quick one.
TEST_F(ToolExecutor, AStopRequestedBeforeTheCallRunsNothing) {
  TempDir dir;
  const std::string path_json = Json((dir / "f.txt").string()).dump();
  std::stop_source stop;
  // The stop is requested before any call, so each call must refuse at once.
  stop.request_stop();
  for (const auto& [name, arguments] : {
           std::pair{"write_file", R"({"path":)" + path_json + R"(,"content":"hi"})"},
           std::pair{"run_command", R"({"command":"echo x > )" + (dir / "g.txt").string() + "\"}"},
           std::pair{"read_file", std::string("not json")},
       }) {
    auto result = execute_tool_call(call(name, arguments), policy_, map_, stop.get_token());
    EXPECT_EQ(result.error(), Error("Cancelled by the user", ErrorKind::cancelled)) << name;
  }
  // An empty directory proves that neither the write nor the shell redirect ran.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Text that reaches the model can ask for any name: the operations' own names run nothing
// unless a skill of the turn offered a tool under that name.
TEST_F(ToolExecutor, OperationNamesNoSkillOfferedRunNothing) {
  TempDir dir;
  // Serves only as an HTTP target. An empty request log means the http_request call never sent
  // anything.
  test::FakeModelService target;
  const std::string written = (dir / "written.txt").string();
  const std::string touched = (dir / "touched.txt").string();
  write_file_bytes(dir / "secret.txt", "secret");
  const std::pair<const char*, Json> calls[] = {
      {"write_file", Json{{"path", written}, {"content", "x"}}},
      {"run_command", Json{{"command", "touch '" + touched + "'"}}},
      {"read_file", Json{{"path", (dir / "secret.txt").string()}}},
      {"http_request", Json{{"url", target.base_url() + "/chat/completions"}}},
  };
  // No skill, a skill with other tools, and one whose tools merely resemble the names.
  for (const auto& skills :
       {std::vector<records::Skill>{},
        {skill("s", {tool("reader", "file_read"), tool("sh", "shell")})},
        {skill("s", {tool("Run_Command", "shell"), tool("read_file_", "file_read")})}}) {
    // Each skill set is tried against all four calls. None of them offers a tool under an
    // operation's exact name.
    map_ = build_skill_tool_map(skills);
    for (const auto& [name, arguments] : calls) {
      EXPECT_EQ(run(name, arguments.dump()), std::string("error: Unknown tool: ") + name);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(written));
  EXPECT_FALSE(std::filesystem::exists(touched));
  EXPECT_TRUE(target.requests().empty());
}

// The tool's name decides the operation and its type is ignored. Its defaults would make the shell
// run in a missing directory if they were applied.
TEST_F(ToolExecutor, AnOfferedToolNamedAfterAnOperationIsThatOperationWithoutDefaults) {
  // Were this tool used as its type says, the call would be an HTTP request, run in a missing
  // directory.
  map_ = build_skill_tool_map(
      {skill("s", {tool("run_command", "http", Json{{"cwd", "/nonexistent"}, {"url", "x"}})})});
  // Output "shell" in the process's directory shows the call ran as a shell command and the
  // default cwd was not applied.
  EXPECT_EQ(run("run_command", R"({"command":"echo shell"})"),
            R"({"exit_code":0,"stderr":"","stdout":"shell\n"})");
  // The command policy still applies to this tool, even though its declared type is "http".
  EXPECT_EQ(run("run_command", R"({"command":"sudo ls"})"),
            "error: Blocked command: contains forbidden pattern 'sudo'");
  // The call belongs to the skill that offered it, as every call does.
  const auto prepared =
      prepare_tool_call(call("run_command", R"({"command":"ls"})"), policy_, map_);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(prepared->owner);
  EXPECT_EQ(prepared->owner->skill_name, "s");
  EXPECT_EQ(prepared->owner->tool_name, "run_command");
}

TEST_F(ToolExecutor, DefaultsFillOnlyMembersTheCallLacks) {
  TempDir dir;
  // The process's directory, expected when a call sets cwd to null so the bad default is not used.
  const std::string here = std::filesystem::current_path().string();
  // The "listed" and "odd" tools have array and string defaults, which must not be merged into the
  // call.
  map_ = build_skill_tool_map({skill(
      "s", {tool("where", "shell",
                 Json{{"cwd", dir.path().string()}, {"timeout", 5}, {"command", "echo default"}}),
            tool("slow", "shell", Json{{"timeout", 0}, {"command", "sleep 5"}}),
            tool("bad_place", "shell", Json{{"cwd", "/nonexistent"}}),
            tool("save", "file_write", Json{{"path", (dir / "saved.txt").string()}}),
            tool("listed", "file_read", Json::array({"path"})),
            tool("odd", "file_read", Json("path"))})});
  struct Case {
    const char* name;
    const char* arguments;
    std::string expected;
  };
  // The first case overrides only the timeout, so the default cwd still applies. The second takes
  // its command from the defaults too.
  const Case cases[] = {
      {"where", R"({"command":"pwd","timeout":60})",
       R"({"exit_code":0,"stderr":"","stdout":")" + dir.path().string() + R"(\n"})"},
      {"where", "{}", R"({"exit_code":0,"stderr":"","stdout":"default\n"})"},
      // the call's own limit wins, in either direction
      {"slow", "{}", "error: Command timed out after 0s"},
      {"slow", R"({"timeout":1})", "error: Command timed out after 1s"},
      // a member given as null still belongs to the call: the default cwd is not used
      {"bad_place", R"({"command":"pwd","cwd":null})",
       R"({"exit_code":0,"stderr":"","stdout":")" + here + R"(\n"})"},
      {"bad_place", R"({"command":"pwd"})",
       "error: Failed to spawn command: No such file or directory"},
      {"save", R"({"content":"kept"})", "Written 4 bytes to " + (dir / "saved.txt").string()},
      // defaults or arguments that are no object are not merged
      {"listed", "{}", "error: Missing 'path' argument"},
      {"odd", "{}", "error: Missing 'path' argument"},
      {"save", R"([{"content":"x"}])", "error: Missing 'path' argument"},
  };
  // The name and arguments are streamed so a failure points to its case.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.name, c.arguments), c.expected) << c.name << " " << c.arguments;
  }
  // "kept" from the save case survives, because the later array-argument save was refused before
  // writing.
  EXPECT_EQ(read_file_bytes(dir / "saved.txt"), "kept");
}

TEST_F(ToolExecutor, SkillToolsOfOtherTypesSkipThePolicy) {
  TempDir dir;
  write_file_bytes(dir / "sudo.txt", "content");
  map_ = build_skill_tool_map({skill("s", {tool("reader", "file_read")})});
  // The "command" member is never inspected by the policy for a file_read tool, so "sudo" in it
  // does not block the read.
  EXPECT_EQ(run("reader", Json{{"path", (dir / "sudo.txt").string()}, {"command", "sudo"}}.dump()),
            "content");
}

TEST_F(ToolExecutor, FileToolsKeepOutOfTheDataDirectory) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path outside = dir / "outside";
  const fs::path key_file = data / "credentials.json";
  fs::create_directories(data / "sub");
  fs::create_directories(outside);
  // Checks that containment is judged by whole path components, not a string prefix, since "data2"
  // starts with "data".
  fs::create_directories(dir / "data2");  // its name starts with the data directory's
  write_file_bytes(key_file, R"({"api_key":"sk-secret"})");
  write_file_bytes(outside / "note.txt", "note");
  fs::create_directory_symlink(data, outside / "into-data");
  fs::create_symlink(key_file, outside / "key-link");
  // A link whose target does not exist yet. Writing through it would create a file inside the data
  // directory.
  fs::create_symlink(data / "planted.txt", outside / "dangling");  // no target yet
  fs::create_symlink("../data/planted.txt", outside / "relative-dangling");
  fs::create_symlink("../data", outside / "relative-into-data");
  // A link to itself, which cannot be resolved and exercises the refusal for unresolvable paths.
  fs::create_symlink("loop", outside / "loop");
  fs::create_directory_symlink(data, dir / "data-link");
  // Relative paths in the lists below resolve against the outside directory.
  WorkingDirectory here(outside);

  const std::string d = data.string();
  const std::string o = outside.string();
  // Covers direct paths, ".." steps, links to files and directories, new files and directories
  // under the data directory, dangling links, and the data directory itself in several spellings.
  const std::vector<std::string> refused = {
      d + "/credentials.json",
      o + "/../data/credentials.json",
      "../data/credentials.json",
      o + "/into-data/credentials.json",
      "relative-into-data/sub/../credentials.json",
      o + "/key-link",
      d + "/sub/new.txt",
      d + "/new-dir/deeper/new.txt",
      d + "/none/../credentials.json",
      o + "/dangling",
      "relative-dangling",
      d,
      d + "/",
      d + "/.",
      "into-data",
  };
  // The last path lies in "data2", next to the data directory, and must pass.
  const std::vector<std::string> allowed = {
      o + "/note.txt",
      "note.txt",
      o + "/new/fresh.txt",
      (dir / "data2" / "x.txt").string(),
  };
  // The data directory as given at start-up may itself be reached through a link.
  for (const fs::path& data_dir : {data, dir / "data-link"}) {
    // The same lists are checked with the policy's data directory given directly and given as a
    // link to it.
    policy_.data_dir = data_dir;
    for (const std::string& path : refused) {
      const std::string expected = "error: Blocked path: '" + path +
                                   "' leads into Pavonix's data directory, which is off limits "
                                   "to tools";
      // The same arguments serve both tools; the reader ignores "content".
      const std::string arguments = Json{{"path", path}, {"content", "x"}}.dump();
      EXPECT_EQ(run("write_file", arguments), expected) << data_dir << " " << path;
      EXPECT_EQ(run("read_file", arguments), expected) << data_dir << " " << path;
    }
    for (const std::string& path : allowed) {
      const std::string arguments = Json{{"path", path}, {"content", "x"}}.dump();
      // Allowed files are written and then read back, and both are done again with the linked data
      // directory.
      EXPECT_EQ(run("write_file", arguments), "Written 1 bytes to " + path) << path;
      EXPECT_EQ(run("read_file", arguments), "x") << path;
    }
  }
  // A skill tool's defaults are held to the same rule.
  map_ = build_skill_tool_map(
      {with_operations({tool("reader", "file_read", Json{{"path", key_file.string()}})})});
  // The path here comes only from the tool's defaults, and it is still checked.
  EXPECT_EQ(run("reader", "{}"), "error: Blocked path: '" + key_file.string() +
                                     "' leads into Pavonix's data directory, which is off "
                                     "limits to tools");
  // A path that cannot be resolved is refused too.
  EXPECT_EQ(run("read_file", R"({"path":"loop"})"),
            "error: Blocked path: cannot tell whether 'loop' lies outside Pavonix's data "
            "directory: Too many levels of symbolic links");

  // The key file is unchanged, and none of the refused writes left a file or directory behind.
  EXPECT_EQ(read_file_bytes(key_file), R"({"api_key":"sk-secret"})");
  EXPECT_FALSE(fs::exists(data / "planted.txt"));
  EXPECT_FALSE(fs::exists(data / "sub" / "new.txt"));
  EXPECT_FALSE(fs::exists(data / "new-dir"));
  EXPECT_FALSE(fs::exists(data / "none"));
}

TEST_F(ToolExecutor, AnyArgumentTextGetsAnAnswer) {
  // A timeout of 2 seconds bounds any command that the texts below happen to start through tool
  // "t".
  map_ = build_skill_tool_map({with_operations({tool("t", "shell", Json{{"timeout", 2}})})});
  // A text of 1 MiB (1 << 20 bytes) and a nesting 100000 deep probe size and depth limits.
  const std::string huge(1 << 20, 'a');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> texts = {
      "",
      " ",
      "null",
      "true",
      "0",
      "-1e999",
      "1e400",
      "\"text\"",
      "[]",
      "{}",
      deep,
      R"({"command":)" + Json(huge).dump() + "}",
      R"({"path":)" + Json(huge).dump() + R"(,"content":"x","url":)" + Json(huge).dump() + "}",
      R"({"command":{"a":[1,2,{"b":null}]},"path":[],"url":{},"timeout":"x","cwd":7})",
      R"({"command":"echo \u0000"})",
      "\xFF\xFE",
      R"({"path":"\ud800"})",
  };
  // Every error must start with one of these prefixes. Any other message fails the test.
  const std::vector<std::string> documented = {
      "Invalid tool arguments: ", "Missing '", "Blocked command: ",         "Failed to",
      "HTTP request failed: ",    "Command ",  "Unsupported HTTP method: ", "Unknown tool"};
  // "x" is offered by no skill, so it covers the unknown-name path for every text.
  for (const char* name : {"read_file", "write_file", "run_command", "http_request", "t", "x"}) {
    for (const auto& text : texts) {
      auto result = execute_tool_call(call(name, text), policy_, map_);
      // A successful answer is accepted whatever it says.
      if (result) continue;  // an answer is fine
      const auto& message = result.error().message;
      const bool known = std::any_of(documented.begin(), documented.end(),
                                     [&](const std::string& p) { return message.starts_with(p); });
      EXPECT_TRUE(known) << name << " " << text.substr(0, 60) << " -> " << message.substr(0, 200);
    }
  }
}

TEST_F(ToolExecutor, TurnsRunToolsAtTheSameTime) {
  TempDir dir;
  std::vector<std::string> outcomes(8);
  {
    // The jthreads join when this block ends, so outcomes are read only after every turn has
    // finished.
    std::vector<std::jthread> turns;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // The index is captured by value. Each thread writes only its own slot of outcomes, so the
      // slots need no lock.
      turns.emplace_back([&, i] {
        // each turn has its own map, as the engine builds one per turn
        const auto map = build_skill_tool_map({with_operations({tool(
            "note", "file_write", Json{{"path", (dir / ("n" + std::to_string(i))).string()}})})});
        const auto policy = sandbox::SandboxPolicy::default_policy();
        const std::string id = std::to_string(i);
        std::string log;
        log +=
            outcome(execute_tool_call(call("note", R"({"content":")" + id + R"("})"), policy, map));
        // The cat runs in the temporary directory, so it reads back the file this turn just wrote.
        log += "|" + outcome(execute_tool_call(
                         call("run_command", R"({"command":"cat n)" + id + R"(","cwd":)" +
                                                 Json(dir.path().string()).dump() + "}"),
                         policy, map));
        outcomes[i] = log;
      });
    }
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const std::string id = std::to_string(i);
    // For index 3 the log is "Written 1 bytes to …/n3|" followed by a result whose stdout is "3",
    // showing no turn saw another's file.
    EXPECT_EQ(outcomes[i], "Written 1 bytes to " + (dir / ("n" + id)).string() +
                               R"(|{"exit_code":0,"stderr":"","stdout":")" + id + R"("})");
  }
}

}  // namespace
}  // namespace pavonix::tools
