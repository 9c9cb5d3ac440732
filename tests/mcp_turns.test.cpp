// MCP tools in whole turns against the fake model service, with real server processes: the
// tools of servers attached to a chat and of skills that call a server, asked about by server
// and tool, stopped mid-call, limited to 128 from the attached servers, a server that cannot
// start, and the teach prompt that lists what the servers offer.
#include <gtest/gtest.h>

#include <thread>

#include "platform/build_target.hpp"
#include "skills/learner.hpp"
#include "storage/tool_permission_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/mcp_servers.hpp"
#include "support/scripted_answers.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

const std::string kDone = R"({"event":"done"})";
const std::string kMissingCommand = "pavonix-no-such-mcp-server";

// The scripted server's entry in a configuration; every tool on one page.
Json scripted(std::vector<std::string> options = {}) {
  std::vector<std::string> args = {PAVONIX_MCP_SCRIPTED_SERVER, "--page-size", "500"};
  args.insert(args.end(), options.begin(), options.end());
  return Json{{"command", "node"}, {"args", args}};
}

void configure(AppFixture& app, const Json& servers) {
  auto saved = app.invoke("mcp_servers_set", Json{{"config", {{"mcpServers", servers}}}}.dump());
  ASSERT_TRUE(saved) << saved.error().message;
}

void create_skill(AppFixture& app, const std::string& name, const Json& tool) {
  const Json skill = {{"name", name},
                      {"description", name + " things"},
                      {"systemPrompt", "Use the tool."},
                      {"tools", {tool}}};
  auto created = app.invoke("skill_create", Json{{"skill", skill}}.dump());
  ASSERT_TRUE(created) << created.error().message;
}

Json mcp_tool(const std::string& name, const std::string& server, const std::string& tool) {
  return Json{{"name", name},
              {"description", ""},
              {"toolType", "mcp"},
              {"mcp", {{"server", server}, {"tool", tool}}}};
}

struct Turn {
  std::string task_id;
  std::shared_ptr<RecordingChannel> channel;
};

// chat_send without waiting for the end; `servers` attached from this turn on, when given.
Turn start(AppFixture& app, const std::string& message, const std::string& conversation,
           std::optional<std::vector<std::string>> servers = std::nullopt) {
  static int next = 0;
  const std::string channel = "mcp" + std::to_string(next++);
  Json args = {{"message", message}, {"conversationId", conversation}, {"onEvent", channel}};
  if (servers) args["mcpServers"] = *servers;
  auto sent = app.invoke("chat_send", args.dump());
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
  return {sent ? (*sent)["taskId"].get<std::string>() : "", app.channels().get(channel)};
}

std::shared_ptr<RecordingChannel> chat(AppFixture& app, const std::string& message,
                                       const std::string& conversation,
                                       std::optional<std::vector<std::string>> servers = {}) {
  auto turn = start(app, message, conversation, std::move(servers));
  EXPECT_TRUE(turn.channel->wait_for_done()) << "the turn did not end";
  return turn.channel;
}

// The events of one kind, their data.
std::vector<Json> data_of(const RecordingChannel& channel, const std::string& kind) {
  std::vector<Json> found;
  for (const auto& event : channel.events_without_tokens()) {
    Json parsed = Json::parse(event);
    if (parsed["event"] == kind) found.push_back(parsed["data"]);
  }
  return found;
}

std::vector<std::string> results_of(const RecordingChannel& channel) {
  std::vector<std::string> results;
  for (const auto& data : data_of(channel, "toolResult")) results.push_back(data["result"]);
  return results;
}

// The tools a request offered, by name.
std::map<std::string, Json> offered(const RecordedRequest& request) {
  std::map<std::string, Json> tools;
  const Json body = request_json(request);
  if (body.contains("tools")) {
    for (const auto& tool : body["tools"]) tools[tool["function"]["name"]] = tool["function"];
  }
  return tools;
}

Json pending_of(AppFixture& app, const std::string& task_id) {
  auto listed = app.invoke("task_list", "{}");
  if (!listed) return Json::array();
  for (const auto& task : *listed) {
    if (task["id"] == task_id) return Json::parse(task["pendingApprovals"].dump());
  }
  return Json::array();
}

// Waits until the turn asks or ends: the request asked, or null.
Json wait_for_question(AppFixture& app, const Turn& turn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    Json pending = pending_of(app, turn.task_id);
    if (!pending.empty()) return pending[0];
    if (turn.channel->done()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the turn neither asked nor ended";
  return nullptr;
}

void decide(AppFixture& app, const Json& question, const std::string& decision) {
  auto answered = app.invoke(
      "tool_approve", Json{{"approvalId", question["approvalId"]}, {"decision", decision}}.dump());
  EXPECT_TRUE(answered) << answered.error().message;
}

TEST(McpTurns, AnAttachedServersToolsAreOfferedAsServerToolAndRun) {
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  configure(app, {{"notes", scripted()}});
  service.enqueue(streamed_tool_calls({{"c1", "notes_echo", Json({{"text", "hi"}})}}));
  service.enqueue(streamed_text("It said hi."));

  auto channel = chat(app, "say hi", "conv", std::vector<std::string>{"notes"});
  EXPECT_EQ(results_of(*channel), std::vector<std::string>{"echo: hi"});
  EXPECT_EQ(channel->events().back(), kDone);
  EXPECT_EQ(channel->streamed_text(), "It said hi.");

  // No skill, so no routing request: the first request is the answer's, offering every tool of
  // the server under its name, with the server's own description and input schema.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto tools = offered(requests[0]);
  EXPECT_EQ(tools.size(), 10u);
  EXPECT_EQ(tools.at("notes_echo"), (Json{{"name", "notes_echo"},
                                          {"description", "Says the text back"},
                                          {"parameters",
                                           {{"type", "object"},
                                            {"properties", {{"text", {{"type", "string"}}}}},
                                            {"required", {"text"}}}}}));
  EXPECT_EQ(request_json(requests[1])["messages"].back(),
            (Json{{"role", "tool"}, {"content", "echo: hi"}, {"tool_call_id", "c1"}}));

  // The choice is the conversation's; a server that is not configured cannot be attached.
  EXPECT_EQ(
      Json::parse(app.invoke("conversation_mcp_servers", R"({"conversationId":"conv"})")->dump()),
      Json::array({"notes"}));
  auto refused = app.invoke("conversation_mcp_servers_set",
                            R"({"conversationId":"conv","servers":["notes","nope"]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No MCP server named `nope` is configured");
}

// A skill's MCP tool reads a file through server-filesystem, which refuses one outside its
// folder; the model reads either answer and the turn goes on.
TEST(McpTurns, ASkillReadsThroughTheFilesystemServerInsideItsFolderOnly) {
  TempDir allowed;
  TempDir elsewhere;
  write_file_bytes(allowed / "note.txt", "inside the allowed folder");
  write_file_bytes(elsewhere / "secret.txt", "outside");
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  configure(app, {{"files",
                   {{"command", std::string(PAVONIX_MCP_PEERS_BIN) + "/mcp-server-filesystem"},
                    {"args", {allowed.path().string()}}}}});
  create_skill(app, "Files", mcp_tool("read", "files", "read_text_file"));

  service.enqueue(routed_to({"Files"}));
  service.enqueue(
      streamed_tool_calls({{"c1", "read", Json({{"path", (allowed / "note.txt").string()}})}}));
  service.enqueue(streamed_text("Read it."));
  service.enqueue(routed_to({"Files"}));
  service.enqueue(
      streamed_tool_calls({{"c2", "read", Json({{"path", (elsewhere / "secret.txt").string()}})}}));
  service.enqueue(streamed_text("Not allowed."));

  auto inside = chat(app, "read the note", "conv");
  EXPECT_EQ(results_of(*inside), std::vector<std::string>{"inside the allowed folder"});
  auto outside = chat(app, "read the secret", "conv");
  ASSERT_EQ(results_of(*outside).size(), 1u);
  const std::string refusal = results_of(*outside)[0];
  EXPECT_TRUE(refusal.starts_with("Error: ")) << refusal;
  EXPECT_NE(refusal.find("Access denied"), std::string::npos) << refusal;
  EXPECT_EQ(outside->events().back(), kDone);
  EXPECT_EQ(outside->streamed_text(), "Not allowed.");

  // The tool was offered with the server's schema, though the skill gave none.
  const auto tools = offered(service.requests()[1]);
  ASSERT_TRUE(tools.contains("read"));
  EXPECT_TRUE(tools.at("read")["parameters"]["properties"].contains("path"));
  EXPECT_FALSE(tools.at("read")["description"].get<std::string>().empty());
}

TEST(McpTurns, AStoppedTurnCancelsTheCallAndTellsTheServer) {
  TempDir dir;
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  configure(app, {{"notes", scripted({"--record", (dir / "in.jsonl").string()})}});
  service.enqueue(streamed_tool_calls({{"c1", "notes_slow", Json({{"seconds", 600}})}}));

  auto turn = start(app, "wait", "conv", std::vector<std::string>{"notes"});
  ASSERT_NE(wait_for_line(dir / "in.jsonl", "\"slow\""), "") << "the call never reached the server";
  auto cancelled = app.invoke("task_cancel", Json{{"taskId", turn.task_id}}.dump());
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  ASSERT_TRUE(turn.channel->wait_for_done());

  const auto events = turn.channel->events_without_tokens();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], R"({"event":"cancelled"})");
  EXPECT_EQ(results_of(*turn.channel), std::vector<std::string>{"Error: Cancelled by the user"});
  const Json call = Json::parse(wait_for_line(dir / "in.jsonl", "\"slow\""));
  const Json notice = Json::parse(wait_for_line(dir / "in.jsonl", "notifications/cancelled"));
  EXPECT_EQ(notice["params"]["requestId"], call["id"]);
  EXPECT_EQ(notice["params"]["reason"], "Cancelled by the user");
}

// The question names the server and the tool; Always keeps the tool by the two names, so the same
// server's tool runs unasked wherever it is offered, until the permission is revoked.
TEST(McpTurns, ApprovalNamesTheServerAndToolAndAlwaysKeepsThem) {
  FakeModelService service;
  AppFixture app(service);
  configure(app, {{"notes", scripted()}});
  create_skill(app, "Echoer", mcp_tool("say", "notes", "echo"));

  service.enqueue(routed_to({}));
  service.enqueue(streamed_tool_calls({{"c1", "notes_echo", Json({{"text", "one"}})}}));
  service.enqueue(streamed_text("One."));
  auto first = start(app, "one", "a", std::vector<std::string>{"notes"});
  const Json question = wait_for_question(app, first);
  ASSERT_FALSE(question.is_null()) << ::testing::PrintToString(first.channel->events());
  EXPECT_EQ(question["name"], "notes_echo");
  EXPECT_EQ(question["skill"], nullptr);
  EXPECT_EQ(question["toolType"], "mcp");
  EXPECT_EQ(question["target"], "notes/echo");
  EXPECT_EQ(question["arguments"], (Json{{"text", "one"}}));
  EXPECT_EQ(question["mcp"], (Json{{"server", "notes"}, {"tool", "echo"}}));
  decide(app, question, "always");
  ASSERT_TRUE(first.channel->wait_for_done());
  EXPECT_EQ(results_of(*first.channel), std::vector<std::string>{"echo: one"});

  // Offered by a skill, in another conversation: the same server's tool, so unasked.
  service.enqueue(routed_to({"Echoer"}));
  service.enqueue(streamed_tool_calls({{"c2", "say", Json({{"text", "two"}})}}));
  service.enqueue(streamed_text("Two."));
  auto second = start(app, "two", "b");
  EXPECT_TRUE(wait_for_question(app, second).is_null());
  EXPECT_EQ(results_of(*second.channel), std::vector<std::string>{"echo: two"});

  EXPECT_EQ(Json::parse(app.invoke("mcp_tool_permissions_list", "{}")->dump())[0]["server"],
            "notes");
  ASSERT_TRUE(app.invoke("mcp_tool_permission_revoke", R"({"server":"notes","tool":"echo"})"));
  EXPECT_EQ(Json::parse(app.invoke("mcp_tool_permissions_list", "{}")->dump()), Json::array());

  service.enqueue(routed_to({"Echoer"}));
  service.enqueue(streamed_tool_calls({{"c3", "say", Json({{"text", "three"}})}}));
  service.enqueue(streamed_text("Three."));
  auto third = start(app, "three", "c");
  const Json again = wait_for_question(app, third);
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["skill"], "Echoer");
  EXPECT_EQ(again["mcp"], (Json{{"server", "notes"}, {"tool", "echo"}}));
  decide(app, again, "deny");
  ASSERT_TRUE(third.channel->wait_for_done());
  EXPECT_EQ(results_of(*third.channel),
            std::vector<std::string>{"Error: The user denied this tool call"});
}

// A server removed from the configuration takes its lasting permissions along: one added later
// under its name may be another program.
TEST(McpTurns, RemovingAServerTakesItsPermissionsAlong) {
  FakeModelService service;
  AppFixture app(service);
  configure(app, {{"notes", scripted()}, {"other", scripted()}});
  ASSERT_TRUE(storage::allow_mcp_tool_always(app.db(), "notes", "echo"));
  ASSERT_TRUE(storage::allow_mcp_tool_always(app.db(), "other", "echo"));
  configure(app, {{"notes", scripted({"--garbage"})}});
  const Json listed = Json::parse(app.invoke("mcp_tool_permissions_list", "{}")->dump());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["server"], "notes");
}

// 128 tools from the attached servers are offered; one more and none of them is, with a notice
// that says how many there are; a server that cannot start is told too, and the turn goes on.
TEST(McpTurns, AttachedServersOfferAtMost128ToolsAndSayWhyNot) {
  FakeModelService service;
  AppFixture app(service);
  configure(app, {{"many", scripted({"--many-tools", "118"})},
                  {"one", scripted()},
                  {"gone", {{"command", kMissingCommand}}}});
  service.enqueue(streamed_text("First."));
  service.enqueue(streamed_text("Second."));

  auto first = chat(app, "hello", "conv", std::vector<std::string>{"many"});
  EXPECT_EQ(data_of(*first, "notice"), std::vector<Json>{});
  EXPECT_EQ(offered(service.requests()[0]).size(), 128u);

  auto second = chat(app, "hello again", "conv", std::vector<std::string>{"gone", "many", "one"});
  const auto notices = data_of(*second, "notice");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0]["message"],
            "MCP server gone could not start: `" + kMissingCommand +
                "` was not found on PATH (the folders of your login shell's PATH and of "
                "Pavonix's own) Its tools are not offered this time.");
  EXPECT_EQ(notices[1]["message"],
            "The MCP servers attached to this conversation (many, one) offer 138 tools, more than "
            "the 128 that can be offered at once, so none of their tools is offered. Detach a "
            "server in the Tools menu to use the others.");
  EXPECT_TRUE(offered(service.requests()[1]).empty());
  EXPECT_FALSE(request_json(service.requests()[1]).contains("tools"));
  EXPECT_EQ(second->streamed_text(), "Second.");
  EXPECT_EQ(second->events().back(), kDone);
}

TEST(McpTurns, ASkillToolWhoseServerCannotStartAnswersWhyAndTheTurnGoesOn) {
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  configure(app, {{"gone", {{"command", kMissingCommand}}}});
  create_skill(app, "Broken", mcp_tool("use_it", "gone", "anything"));
  service.enqueue(routed_to({"Broken"}));
  service.enqueue(streamed_tool_calls({{"c1", "use_it", Json(Json::object())}}));
  service.enqueue(streamed_text("It could not start."));

  auto channel = chat(app, "use it", "conv");
  EXPECT_EQ(results_of(*channel),
            std::vector<std::string>{"Error: MCP server gone could not start: `" + kMissingCommand +
                                     "` was not found on PATH (the folders of your login "
                                     "shell's PATH and of Pavonix's own)"});
  EXPECT_EQ(channel->streamed_text(), "It could not start.");
  EXPECT_EQ(channel->events().back(), kDone);
  // Offered all the same, with an empty schema, so that the model could try it and learn why.
  EXPECT_EQ(offered(service.requests()[1]).at("use_it")["parameters"],
            (Json{{"type", "object"}, {"properties", Json::object()}}));
}

TEST(McpTurns, TheTeachPromptListsTheServersTools) {
  FakeModelService service;
  AppFixture app(service);
  configure(app, {{"notes", scripted()}, {"gone", {{"command", kMissingCommand}}}});
  service.enqueue(streamed_text("What should it do?"));
  app.chat("teach me", "teach", "t");

  const Json sent = request_json(service.requests().at(0));
  const std::string prompt = sent["messages"][0]["content"];
  const std::string plain =
      skills::teach_prompt(platform::os_display_name(), platform::arch_name());
  EXPECT_NE(prompt, plain);
  EXPECT_NE(prompt.find("\n- \"mcp\": Call a tool of one of the user's MCP servers"),
            std::string::npos);
  EXPECT_NE(prompt.find("MCP tools available (server / tool: description):\n"
                        "- notes / echo: Says the text back\n"
                        "- notes / slow: Waits a number of seconds\n"),
            std::string::npos)
      << prompt;
  // A server that cannot start is left out; the prompt goes on as without servers.
  EXPECT_EQ(prompt.find("gone"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(plain.substr(plain.find("\n\nWhen you have gathered"))));
}

}  // namespace
}  // namespace pavonix::test
