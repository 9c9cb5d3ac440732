// Tool calls ask first: the turn sends toolApprovalRequest, lists the request in task_list and
// waits for tool_approve. Each decision does what it says, "always" outlives a restart until it
// is revoked, and a turn waiting for the user can be stopped while settings saves go on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/command_table.hpp"
#include "startup.hpp"
#include "storage/conversation_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/resolver_override.hpp"
#include "support/scripted_answers.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// The result a tool call gets when the user answers "deny"; tests compare whole results against
// it, and a refusal by policy must differ from it.
const std::string kDenied = "Error: The user denied this tool call";

// A skill "Notes" whose tool "jot" writes its content to `file`.
void create_notes_skill(AppState& state, RecordingChannels& channels,
                        const std::filesystem::path& file) {
  // The tool's parameters only declare an object, and its defaults supply "path", so a call that
  // sends just "content" still writes to `file`, and the request the user sees carries both.
  Json skill = {{"name", "Notes"},
                {"description", "Keeps notes"},
                {"systemPrompt", "Jot things down."},
                {"tools",
                 {{{"name", "jot"},
                   {"description", "Writes a note"},
                   {"toolType", "file_write"},
                   {"parameters", {{"type", "object"}}},
                   {"defaults", {{"path", file.string()}}}}}}};
  // ASSERT_TRUE in a void helper only returns from the helper; the calling test goes on and fails
  // later, when no skill exists.
  auto created = commands::invoke(state, "skill_create", Json{{"skill", skill}}.dump(), channels);
  ASSERT_TRUE(created) << created.error().message;
}

// A running chat turn: the task id chat_send returned, and the recording channel its events go to.
struct Turn {
  std::string task_id;
  std::shared_ptr<RecordingChannel> channel;
};

// One turn on `conversation` in which the model calls jot with `content`, then answers "Done.".
// Without `final_answer` the turn is not meant to get past the call.
Turn start_jot_turn(AppState& state, RecordingChannels& channels, FakeModelService& service,
                    const std::string& conversation, const std::string& content,
                    bool final_answer = true) {
  // The counter is shared by every call, so each turn gets its own channel name ("jot0", "jot1",
  // ...) and never reads another turn's events.
  static int next = 0;
  const std::string channel = "jot" + std::to_string(next++);
  // Queued in the order the turn asks for them: the routing answer picking Notes, the streamed
  // call to jot, then the answer given after the tool result.
  service.enqueue(routed_to({"Notes"}));
  service.enqueue(streamed_tool_calls({{"c1", "jot", Json{{"content", content}}}}));
  // Left out when the turn is expected to stop at the call, as in the cancel test.
  if (final_answer) service.enqueue(ScriptedResponse::sse({content_chunk("Done.")}));
  auto answer = commands::invoke(
      state, "chat_send",
      Json{{"message", "note " + content}, {"conversationId", conversation}, {"onEvent", channel}}
          .dump(),
      channels);
  EXPECT_TRUE(answer) << answer.error().message;
  // When chat_send fails, the task id is empty, so later lookups by id find no pending request.
  return {answer ? (*answer)["taskId"].get<std::string>() : "", channels.get(channel)};
}

// Finds the task in task_list's output and returns its pendingApprovals, or an empty array when
// the listing fails or the task is gone. The dump and parse turn the listed value into a plain
// Json.
Json pending_of(AppState& state, RecordingChannels& channels, const std::string& task_id) {
  auto listed = commands::invoke(state, "task_list", "{}", channels);
  if (!listed) return Json::array();
  for (const auto& task : *listed) {
    if (task["id"] == task_id) return Json::parse(task["pendingApprovals"].dump());
  }
  return Json::array();
}

// Waits until the turn asks or ends. The request listed, or null when the turn ended unasked.
Json wait_for_question(AppState& state, RecordingChannels& channels, const Turn& turn) {
  // Polls every millisecond for up to 20 seconds; the pending list is checked before the done
  // flag, so a request that is still listed wins over a channel that has closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    Json pending = pending_of(state, channels, turn.task_id);
    if (!pending.empty()) return pending[0];
    if (turn.channel->done()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A timeout counts as a non-fatal failure and returns null, so callers go on as if the turn
  // never asked.
  ADD_FAILURE() << "the turn neither asked nor ended";
  return nullptr;
}

// Answers with the approvalId taken from the listed request; the command fails once that request
// is no longer pending.
Result<platform::OrderedJson> approve(AppState& state, RecordingChannels& channels,
                                      const Json& request, const std::string& decision) {
  return commands::invoke(
      state, "tool_approve",
      Json{{"approvalId", request["approvalId"]}, {"decision", decision}}.dump(), channels);
}

// Runs a jot turn; answers its question with `decision` when it asks. Whether it asked.
bool jot_asks(AppState& state, RecordingChannels& channels, FakeModelService& service,
              const std::string& conversation, const std::string& content,
              const std::string& decision = "once") {
  // The turn always gets its final answer queued, so it runs to "done" whether the call was asked
  // about, allowed by a stored permission or denied.
  auto turn = start_jot_turn(state, channels, service, conversation, content);
  Json question = wait_for_question(state, channels, turn);
  if (!question.is_null()) {
    EXPECT_TRUE(approve(state, channels, question, decision));
  }
  // This wait happens in every case, so the next turn never starts while this one still uses the
  // fake service's queue.
  EXPECT_TRUE(turn.channel->wait_for_done());
  EXPECT_EQ(turn.channel->events().back(), R"({"event":"done"})");
  return !question.is_null();
}

// Returns the first toolResult event, skipping streamed tokens; "<no result>" makes a missing
// result show up as a plain mismatch.
std::string tool_result_of(const Turn& turn) {
  for (const auto& event : turn.channel->events_without_tokens()) {
    Json parsed = Json::parse(event);
    if (parsed["event"] == "toolResult") return parsed["data"]["result"];
  }
  return "<no result>";
}

// A request is listed before it is announced, so the event may trail the pending list a little.
Json approval_event_of(const Turn& turn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The do/while looks at the events at least once, then every millisecond until 20 seconds have
  // passed, and returns null if the event never came.
  do {
    for (const auto& event : turn.channel->events_without_tokens()) {
      Json parsed = Json::parse(event);
      if (parsed["event"] == "toolApprovalRequest") return parsed["data"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return nullptr;
}

// Each case answers the first jot call in "conv" with its decision, then checks whether a second
// call in "conv" and one in "other" are asked about again.
TEST(ToolApproval, TheRequestShowsTheRealCallAndEachDecisionDoesWhatItSays) {
  struct Case {
    std::string decision;
    bool runs;
    bool asked_again_in_the_conversation;
    bool asked_in_another_conversation;
  };
  // For "conversation" the permission covers only "conv"; for "always" it covers both; "once" and
  // "deny" grant nothing, so both later calls ask.
  for (const Case& c : {Case{"once", true, true, true}, Case{"conversation", true, false, true},
                        Case{"always", true, false, false}, Case{"deny", false, true, true}}) {
    SCOPED_TRACE(c.decision);
    FakeModelService service;
    AppFixture app(service);
    TempDir files;
    const auto note = files / "note.txt";
    create_notes_skill(app.state(), app.channels(), note);

    auto turn = start_jot_turn(app.state(), app.channels(), service, "conv", "one");
    Json question = wait_for_question(app.state(), app.channels(), turn);
    ASSERT_FALSE(question.is_null());
    // The model sent only the content; the user sees the path the skill's defaults add.
    EXPECT_EQ(question["id"], "c1");
    EXPECT_EQ(question["name"], "jot");
    EXPECT_EQ(question["skill"], "Notes");
    EXPECT_EQ(question["toolType"], "file_write");
    EXPECT_EQ(question["arguments"], (Json{{"content", "one"}, {"path", note.string()}}));
    EXPECT_EQ(question["target"], note.string());
    // Only the id's length is pinned, not its value.
    EXPECT_EQ(question["approvalId"].get<std::string>().size(), 36u);
    // The event carries the same request the task list shows.
    EXPECT_EQ(approval_event_of(turn), question);

    ASSERT_TRUE(approve(app.state(), app.channels(), question, c.decision));
    ASSERT_TRUE(turn.channel->wait_for_done());
    // The file exists only if the decision let the call run.
    EXPECT_EQ(std::filesystem::exists(note), c.runs);
    // 3 bytes is the size of "one"; a denied call gets kDenied as its result.
    EXPECT_EQ(tool_result_of(turn), c.runs ? "Written 3 bytes to " + note.string() : kDenied);
    // The turn goes on either way and ends with the model's answer.
    EXPECT_EQ(storage::get_messages(app.db(), "conv").value().back().content, "Done.");
    // Answering removes the request from the task's pending list.
    EXPECT_TRUE(pending_of(app.state(), app.channels(), turn.task_id).empty());
    // An answered request cannot be answered again.
    auto again = approve(app.state(), app.channels(), question, "once");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "No pending tool approval with id `" +
                                         question["approvalId"].get<std::string>() + "`");

    // The later calls are answered "once" when asked, so they run in every case, whatever the
    // first decision was.
    EXPECT_EQ(jot_asks(app.state(), app.channels(), service, "conv", "two"),
              c.asked_again_in_the_conversation);
    EXPECT_EQ(jot_asks(app.state(), app.channels(), service, "other", "three"),
              c.asked_in_another_conversation);
    // Both later calls wrote, and writing replaces the content, so the file holds the last one,
    // "three", in all four cases.
    EXPECT_EQ(test::read_file_bytes(note), "three");

    // Deleting the skill takes its permissions with it.
    const std::string skill_id = app.state().registry->current()->skills().at(0).id;
    ASSERT_TRUE(app.invoke("skill_delete", Json{{"id", skill_id}}.dump()));
    EXPECT_EQ(app.invoke("tool_permissions_list", Json{{"skillId", skill_id}}.dump())->dump(),
              "[]");
  }
}

TEST(ToolApproval, AlwaysOutlivesARestartUntilItIsRevoked) {
  FakeModelService service;
  TempDir files;
  const auto note = files / "note.txt";
  // Declared outside the block so a second start can open the same data directory while the first
  // state still exists.
  std::filesystem::path data_dir;
  std::string skill_id;
  {
    AppFixture app(service);
    data_dir = app.data_dir();
    create_notes_skill(app.state(), app.channels(), note);
    skill_id = app.state().registry->current()->skills().at(0).id;
    // "always" is the decision whose permission gets stored; the list below holds it with a
    // 19-character creation time.
    EXPECT_TRUE(jot_asks(app.state(), app.channels(), service, "conv", "one", "always"));
    auto listed = app.invoke("tool_permissions_list", Json{{"skillId", skill_id}}.dump());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["skillId"], skill_id);
    EXPECT_EQ((*listed)[0]["toolName"], "jot");
    EXPECT_EQ((*listed)[0]["createdAt"].get<std::string>().size(), 19u);

    // A second start on the same data directory, as after a restart.
    auto restarted = start_up(data_dir.string());
    ASSERT_TRUE(restarted) << restarted.error().message;
    RecordingChannels channels;
    // Not asked: the permission stored by the first state is found by the second, so "two" is
    // written straight away.
    EXPECT_FALSE(jot_asks(**restarted, channels, service, "fresh", "two"));
    EXPECT_EQ(test::read_file_bytes(note), "two");

    auto revoked =
        commands::invoke(**restarted, "tool_permission_revoke",
                         Json{{"skillId", skill_id}, {"toolName", "jot"}}.dump(), channels);
    ASSERT_TRUE(revoked) << revoked.error().message;
    // After the revoke the call is asked about again; denying it leaves "two" in the file.
    EXPECT_TRUE(jot_asks(**restarted, channels, service, "later", "three", "deny"));
    EXPECT_EQ(test::read_file_bytes(note), "two");
    // Revoking what is not stored is no error; the list is empty.
    EXPECT_TRUE(commands::invoke(**restarted, "tool_permission_revoke",
                                 Json{{"skillId", skill_id}, {"toolName", "jot"}}.dump(),
                                 channels));
    // The first state also reports no permission after the revoke made through the second.
    EXPECT_EQ(app.invoke("tool_permissions_list", Json{{"skillId", skill_id}}.dump())->dump(),
              "[]");
  }
}

TEST(ToolApproval, AWaitingTurnCanBeStoppedWhileSettingsAndSkillsChange) {
  FakeModelService service;
  AppFixture app(service);
  TempDir files;
  const auto note = files / "note.txt";
  create_notes_skill(app.state(), app.channels(), note);
  // No final answer is queued, because the turn is cancelled while it waits for the user.
  auto turn = start_jot_turn(app.state(), app.channels(), service, "conv", "one", false);
  Json question = wait_for_question(app.state(), app.channels(), turn);
  ASSERT_FALSE(question.is_null());

  // Saves answer while the turn waits for the user.
  auto saved = std::async(std::launch::async, [&] {
    // apiBase stays on the fake service so the later turn still reaches it; only the key and the
    // model change.
    return app.invoke(
        "settings_update",
        Json{{"settings", {{"apiBase", service.base_url()}, {"apiKey", "k2"}, {"model", "m2"}}}}
            .dump());
  });
  // wait_for bounds how long the save may take while the turn waits for the user.
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "settings_update waited for the turn";
  EXPECT_TRUE(saved.get());
  auto preferences = std::async(std::launch::async, [&] {
    // askBeforeTools stays on, so the turn after the cancel is asked about again.
    return app.invoke("preferences_update", R"({"preferences":{"askBeforeTools":true}})");
  });
  ASSERT_EQ(preferences.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(preferences.get());

  // Cancelling a turn that waits for approval ends it without running the tool.
  ASSERT_TRUE(app.invoke("task_cancel", Json{{"taskId", turn.task_id}}.dump()));
  ASSERT_TRUE(turn.channel->wait_for_done());
  auto events = turn.channel->events_without_tokens();
  ASSERT_GE(events.size(), 2u);
  // The event before the last one is "cancelled"; this is why at least two events are required
  // above.
  EXPECT_EQ(events[events.size() - 2], R"({"event":"cancelled"})");
  EXPECT_EQ(tool_result_of(turn), "Error: Cancelled by the user");
  EXPECT_FALSE(std::filesystem::exists(note));
  EXPECT_TRUE(pending_of(app.state(), app.channels(), turn.task_id).empty());
  // The request left the pending list with the cancel, so answering it now fails.
  EXPECT_FALSE(approve(app.state(), app.channels(), question, "once"));

  // The fake service refuses a call without its result: the next turn is accepted.
  EXPECT_TRUE(jot_asks(app.state(), app.channels(), service, "conv", "two"));
  EXPECT_EQ(test::read_file_bytes(note), "two");
}

TEST(ToolApproval, PolicyRefusalsComeFirstAndOperationsCalledByNameBelongToTheirSkill) {
  FakeModelService service;
  AppFixture app(service);
  app.offer_operations();
  TempDir files;
  const auto file = files / "by-name.txt";
  // Each run routes to the "Ops" skill, makes one call of `name` with `args`, answers `decision`
  // if asked, and returns the request (null when none) with the tool's result.
  auto run = [&](const std::string& conversation, const std::string& name, const Json& args,
                 const std::string& decision) {
    service.enqueue(routed_to({"Ops"}));
    service.enqueue(streamed_tool_calls({{"c1", name, args}}));
    service.enqueue(ScriptedResponse::sse({content_chunk("Done.")}));
    // Static inside the lambda, so the count carries on across runs and each run gets its own
    // channel.
    static int next = 0;
    const std::string channel = "named" + std::to_string(next++);
    auto answer = app.invoke(
        "chat_send",
        Json{{"message", "go"}, {"conversationId", conversation}, {"onEvent", channel}}.dump());
    Turn turn{(*answer)["taskId"], app.channels().get(channel)};
    Json question = wait_for_question(app.state(), app.channels(), turn);
    if (!question.is_null()) {
      EXPECT_TRUE(approve(app.state(), app.channels(), question, decision));
    }
    EXPECT_TRUE(turn.channel->wait_for_done());
    return std::pair{question, tool_result_of(turn)};
  };

  // The deny-list refuses before anyone is asked.
  auto [blocked_question, blocked] = run("conv", "run_command", {{"command", "sudo true"}}, "once");
  EXPECT_TRUE(blocked_question.is_null());
  EXPECT_TRUE(blocked.starts_with("Error: ")) << blocked;
  EXPECT_NE(blocked, kDenied);

  // A tool offered under an operation's own name is asked as the skill's tool, and "always"
  // is kept for it like for any other.
  const Json write = {{"path", file.string()}, {"content", "x"}};
  // Allowed for this conversation only; "Written 1 bytes" counts the one-byte content "x".
  auto [question, result] = run("conv", "write_file", write, "conversation");
  ASSERT_FALSE(question.is_null());
  EXPECT_EQ(question["skill"], "Ops");
  EXPECT_EQ(question["name"], "write_file");
  EXPECT_EQ(question["target"], file.string());
  EXPECT_EQ(result, "Written 1 bytes to " + file.string());
  // Not asked in "conv" again, so the "deny" passed here is never used.
  EXPECT_TRUE(run("conv", "write_file", write, "deny").first.is_null());
  // A new conversation asks; answering "always" stores a permission that covers "third" too.
  EXPECT_FALSE(run("elsewhere", "write_file", write, "always").first.is_null());
  EXPECT_TRUE(run("third", "write_file", write, "deny").first.is_null());
  const std::string skill_id = app.state().registry->current()->skills().at(0).id;
  auto listed = app.invoke("tool_permissions_list", Json{{"skillId", skill_id}}.dump());
  ASSERT_TRUE(listed);
  // One stored entry although two grants were made: only the "always" one is listed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["toolName"], "write_file");

  // With asking off, calls run as they come.
  ASSERT_TRUE(app.invoke("tool_permission_revoke",
                         Json{{"skillId", skill_id}, {"toolName", "write_file"}}.dump()));
  // After the revoke and with asking off, the file is removed first, so its presence proves the
  // call ran despite the "deny" passed to run.
  app.run_tools_without_asking();
  std::filesystem::remove(file);
  auto [unasked, ran] = run("new", "write_file", write, "deny");
  EXPECT_TRUE(unasked.is_null());
  EXPECT_TRUE(std::filesystem::exists(file));
}

// An HTTP call says before it runs whether it goes to this machine or a private network, and one
// that leads to a link-local address is refused without asking. Each question is denied here,
// so nothing is sent.
TEST(ToolApproval, HttpCallsSayWhetherTheyStayOnTheLocalNetwork) {
  // Fixed answers for the test's host names; any other name fails to resolve.
  test::ResolverOverride names([](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "public.test") return std::vector<std::string>{"93.184.216.34"};
    if (host == "printer.test") return std::vector<std::string>{"192.168.1.20"};
    if (host == "metadata.test") return std::vector<std::string>{"169.254.169.254"};
    return fail("Could not resolve host: " + host);
  });
  FakeModelService service;
  AppFixture app(service);
  Json skill = {{"name", "Fetcher"},
                {"description", "Fetches pages"},
                {"systemPrompt", "Fetch what is asked."},
                {"tools",
                 {{{"name", "fetch"},
                   {"description", "GETs a URL"},
                   {"toolType", "http"},
                   {"parameters", {{"type", "object"}}}}}}};
  ASSERT_TRUE(app.invoke("skill_create", Json{{"skill", skill}}.dump()));

  struct Case {
    std::string url;
    std::optional<bool> local;  // none: refused before anyone is asked
    std::string result;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/", true, kDenied},
      {"http://printer.test/status", true, kDenied},
      {"https://public.test/", false, kDenied},
      {"http://169.254.169.254/latest/meta-data/", std::nullopt,
       "Error: HTTP request refused: 169.254.169.254 is a link-local address, which tools may not "
       "reach"},
      {"http://metadata.test/", std::nullopt,
       "Error: HTTP request refused: metadata.test leads to the link-local address "
       "169.254.169.254, which tools may not reach"},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The name serves as both channel and conversation id, so each case runs in its own
    // conversation.
    const std::string channel = "fetch" + std::to_string(next++);
    service.enqueue(routed_to({"Fetcher"}));
    service.enqueue(streamed_tool_calls({{"c1", "fetch", Json{{"url", c.url}}}}));
    service.enqueue(ScriptedResponse::sse({content_chunk("Done.")}));
    auto answer = app.invoke(
        "chat_send",
        Json{{"message", "fetch"}, {"conversationId", channel}, {"onEvent", channel}}.dump());
    ASSERT_TRUE(answer) << answer.error().message;
    Turn turn{(*answer)["taskId"], app.channels().get(channel)};
    Json question = wait_for_question(app.state(), app.channels(), turn);
    if (c.local) {
      ASSERT_FALSE(question.is_null());
      // The "local" flag appears both in the listed request and in the approval event.
      EXPECT_EQ(question["local"], *c.local);
      EXPECT_EQ(approval_event_of(turn)["local"], *c.local);
      EXPECT_TRUE(approve(app.state(), app.channels(), question, "deny"));
    } else {
      EXPECT_TRUE(question.is_null());
    }
    ASSERT_TRUE(turn.channel->wait_for_done());
    // Asked cases were denied, so their result is kDenied; refused ones get the message naming the
    // link-local address, and the host name too when one was resolved.
    EXPECT_EQ(tool_result_of(turn), c.result);
  }
}

TEST(ToolApproval, BadAnswersAreRefusedClearly) {
  FakeModelService service;
  AppFixture app(service);
  struct Case {
    std::string args;
    std::string error;
  };
  // The second case has both an unknown id and a bad decision, and its error is about the
  // decision: the decision is checked before any request is looked up.
  for (const Case& c : {
           Case{R"({"approvalId":"nope","decision":"once"})",
                "No pending tool approval with id `nope`"},
           Case{R"({"approvalId":"nope","decision":"sometimes"})",
                "invalid args `decision` for command `tool_approve`: unknown decision "
                "`sometimes`: expected one of `once` `conversation` `always` `deny`"},
           Case{R"({"decision":"once"})",
                "invalid args `approvalId` for command `tool_approve`: command tool_approve "
                "missing required key approvalId"},
       }) {
    auto answer = app.invoke("tool_approve", c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error().message, c.error);
  }
}

}  // namespace
}  // namespace pavonix::test
