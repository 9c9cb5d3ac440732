/*
 * Tests drive the command table through AppFixture::invoke, passing JSON argument strings and
 * checking each result. Results are checked as compact JSON or as "error: " messages, along with
 * the side effects in the database, the skill registry, the task list and the fake model service's
 * recorded requests. FakeModelService answers turns with responses enqueued ahead of time, or with
 * a default, and can hold a response at a named gate so a turn can be observed while it is still
 * running. The bad-argument tests also check that nothing ran: no stored skill, no conversation
 * and no request.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "startup.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/skill_repo.hpp"
#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Folds a Result into one comparable string: the compact JSON on success, otherwise "error: " plus
// the message, so a success and a failure can each be checked with a single EXPECT_EQ.
std::string compact(const Result<platform::OrderedJson>& result) {
  return result ? platform::to_compact(*result) : "error: " + result.error().message;
}

// Camel-case skill JSON reused by several tests; splicing it into {"skill": ...} twice hits the
// unique constraint on the skill name.
const char* kSkill = R"({"name":"Weather","description":"d","systemPrompt":"p","tools":[]})";

TEST(Commands, SettingsStartAtTheDefaultsAndReplaceTheClient) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
  AppFixture app(service);
  // Forget the fixture's stored settings to see the defaults of a fresh installation.
  ASSERT_TRUE(app.db().execute("DELETE FROM profiles"));
  // Removing the credentials file as well drops the stored key, so settings_get reports an empty
  // apiKey, the default.
  std::filesystem::remove(app.data_dir() / "credentials.json");
  EXPECT_EQ(compact(app.invoke("settings_get", "{}")),
            R"({"apiBase":"https://api.openai.com/v1","apiKey":"","model":"gpt-4o"})");

  // The base gets a trailing slash and the key keeps its inner and leading spaces; settings_get
  // below returns both exactly as given.
  std::string settings =
      Json{{"settings",
            {{"apiBase", service.base_url() + "/"}, {"apiKey", " k e y"}, {"model", "m2"}}}}
          .dump();
  // A successful settings_update returns null.
  EXPECT_EQ(compact(app.invoke("settings_update", settings)), "null");
  EXPECT_EQ(compact(app.invoke("settings_get", "{}")),
            R"({"apiBase":")" + service.base_url() + R"(/","apiKey":" k e y","model":"m2"})");
  // A turn after the change uses the new model and key, at the base URL without its slash.
  app.chat("hi");
  // Index 0 is the only request: one response was enqueued and one turn was run.
  auto request = service.requests().at(0);
  // base_url() plus "/" was stored, yet the expected path has a single slash before
  // "chat/completions".
  EXPECT_EQ(request.path, "/v1/chat/completions");
  // "Bearer " followed by the stored key, whose leading space gives the two spaces.
  EXPECT_EQ(request.header("Authorization"), "Bearer  k e y");
  EXPECT_EQ(request_json(request)["model"], "m2");
}

TEST(Commands, SkillCommandsChangeTheStoreFirstAndTheRegistrySecond) {
  FakeModelService service;
  AppFixture app(service);
  // Reads the ids from the registry's current snapshot on every call, so each check sees the state
  // after the last command.
  auto registry_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& s : app.state().registry->current()->skills()) ids.push_back(s.id);
    return ids;
  };

  auto created = app.invoke("skill_create", std::string(R"({"skill":)") + kSkill + "}");
  ASSERT_TRUE(created);
  std::string id = (*created)["id"];
  // A new skill starts at version 1; each successful update adds one, giving 2 and then 3 below.
  EXPECT_EQ((*created)["version"], 1);
  EXPECT_EQ(registry_ids(), std::vector<std::string>{id});

  // A duplicate name changes neither the table nor the registry.
  EXPECT_EQ(
      compact(app.invoke("skill_create", std::string(R"({"skill":)") + kSkill + "}")),
      "error: error returned from database: (code: 2067) UNIQUE constraint failed: skills.name");
  // The failed duplicate left the registry at one skill: the registry changes only after the store
  // succeeded.
  EXPECT_EQ(registry_ids().size(), 1u);

  // This skill uses the snake-case key system_prompt, which create accepts alongside systemPrompt.
  auto second =
      app.invoke("skill_create",
                 R"({"skill":{"name":"Second","description":"d","system_prompt":"p","tools":[]}})");
  ASSERT_TRUE(second);
  auto listed = app.invoke("skill_list", "{}");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed).size(), 2u);

  auto updated =
      app.invoke("skill_update", Json{{"id", id}, {"updates", {{"description", "new"}}}}.dump());
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["version"], 2);
  // Index 0 is still the first skill, now with the new description, so the update changed the
  // entry rather than adding another.
  EXPECT_EQ(app.state().registry->current()->skills()[0].description, "new");  // in place
  // skill_get returns exactly the JSON that the update returned.
  EXPECT_EQ(compact(app.invoke("skill_get", Json{{"id", id}}.dump())), compact(updated));
  // The snake-case prompt that create accepts is read by update too, not skipped.
  auto prompted = app.invoke(
      "skill_update", Json{{"id", id}, {"updates", {{"system_prompt", "new prompt"}}}}.dump());
  ASSERT_TRUE(prompted);
  EXPECT_EQ((*prompted)["systemPrompt"], "new prompt");
  EXPECT_EQ((*prompted)["version"], 3);
  EXPECT_EQ(app.state().registry->current()->skills()[0].system_prompt, "new prompt");

  // Update and get on an unknown id pass the database's no-row error through as their message.
  const std::string no_rows =
      "error: no rows returned by a query that expected to return at least one row";
  EXPECT_EQ(compact(app.invoke("skill_update", R"({"id":"nope","updates":{}})")), no_rows);
  EXPECT_EQ(compact(app.invoke("skill_get", R"({"id":"nope"})")), no_rows);
  // Deleting an unknown id is not an error; it returns null like a delete that removed something.
  EXPECT_EQ(compact(app.invoke("skill_delete", R"({"id":"nope"})")), "null");
  EXPECT_EQ(compact(app.invoke("skill_delete", Json{{"id", id}}.dump())), "null");
  // Only the second skill remains, in the registry and in the table alike.
  EXPECT_EQ(registry_ids(), std::vector<std::string>{(*second)["id"].get<std::string>()});
  EXPECT_EQ(storage::list_skills(app.db()).value().size(), 1u);
}

TEST(Commands, ConversationsAndTasks) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"yo"}}]})"}));
  AppFixture app(service);
  // An unknown conversation gives an empty message list, not an error.
  EXPECT_EQ(compact(app.invoke("conversation_messages", R"({"conversationId":"never"})")), "[]");
  EXPECT_EQ(compact(app.invoke("conversation_list", "{}")), "[]");
  // Runs a turn in mode "chat" under conversation id c1; it consumes the one enqueued response.
  app.chat("hi", "chat", "c1");
  auto conversations = app.invoke("conversation_list", "{}");
  ASSERT_TRUE(conversations);
  EXPECT_EQ((*conversations)[0]["id"], "c1");
  auto messages = app.invoke("conversation_messages", R"({"conversationId":"c1"})");
  ASSERT_TRUE(messages);
  // Two messages: the user's "hi" and the assistant's streamed "yo".
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1]["content"], "yo");
  // The answer called no tools, so toolCallsJson is null.
  EXPECT_EQ((*messages)[1]["toolCallsJson"], nullptr);

  // Cancelling an unknown task fails with a message that names the task id.
  EXPECT_EQ(compact(app.invoke("task_cancel", R"({"taskId":"abc"})")),
            "error: Task 'abc' not found");
}

// A turn is listed as a task while it runs and afterwards with how it ended.
TEST(ChatSend, TheTurnIsATaskWithItsFinalStatus) {
  FakeModelService service;
  // The gate holds the first response until release("answer"), so the turn is still running while
  // the task list is read.
  service.enqueue(
      ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"yo"}}]})"}).gate_head("answer"));
  // The second queued response is an HTTP 500, used by the later turn in c2.
  service.enqueue(ScriptedResponse::json(R"({"error":{"message":"down"}})", 500));
  AppFixture app(service);
  EXPECT_EQ(compact(app.invoke("task_list", "{}")), "[]");

  // The 80th character takes two bytes and stays whole.
  const std::string message = std::string(79, 'a') + "\u00e9" + "rest";
  // chat_send returns the task and conversation ids right away; the turn's events go to channel
  // "t".
  auto sent = app.invoke(
      "chat_send",
      Json{{"message", message}, {"conversationId", "c1"}, {"mode", "teach"}, {"onEvent", "t"}}
          .dump());
  ASSERT_TRUE(sent) << sent.error().message;
  // Once the service holds the gated request, the turn has started and its task is listed.
  ASSERT_TRUE(service.wait_until_gate_reached("answer"));
  auto listed = app.invoke("task_list", "{}");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& task = (*listed)[0];
  EXPECT_EQ(task["id"], (*sent)["taskId"]);
  // The description keeps the first 80 characters: 79 'a' plus the two-byte character, and "rest"
  // is dropped, so the cut counts characters, not bytes.
  EXPECT_EQ(task["description"], std::string(79, 'a') + "\u00e9");
  // The task kind is the mode given to chat_send.
  EXPECT_EQ(task["kind"], "teach");
  EXPECT_EQ(task["status"], "running");
  EXPECT_EQ(task["conversationId"], "c1");
  EXPECT_EQ(task["pendingApprovals"], platform::OrderedJson::array());
  // createdAt has the form "YYYY-MM-DD HH:MM:SS".
  EXPECT_TRUE(std::regex_match(task["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // Releasing the gate lets the stream finish; wait_for_done blocks until channel t has its final
  // event.
  service.release("answer");
  ASSERT_TRUE(app.channels().get("t")->wait_for_done());
  app.chat("fails", "chat", "c2");  // the service answers 500
  listed = app.invoke("task_list", "{}");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The first turn is listed first and now reports done; the second follows it.
  EXPECT_EQ((*listed)[0]["status"], "done");
  EXPECT_EQ((*listed)[1]["kind"], "chat");
  EXPECT_EQ((*listed)[1]["description"], "fails");
  EXPECT_EQ((*listed)[1]["conversationId"], "c2");
  // The 500 answer ends the second turn as failed.
  EXPECT_EQ((*listed)[1]["status"], "failed");
}

TEST(Commands, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  FakeModelService service;
  AppFixture app(service);
  // Each case pairs a command and its arguments with the exact error; the message names the first
  // offending key and the command.
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"skill_create", "{}",
       "invalid args `skill` for command `skill_create`: command skill_create missing required key "
       "skill"},
      {"skill_create", R"({"skill":{"description":"d","systemPrompt":"p","tools":[]}})",
       "invalid args `skill` for command `skill_create`: missing field `name`"},
      {"skill_create", R"({"skill":null})",
       "invalid args `skill` for command `skill_create`: invalid type: null, expected struct "
       "CreateSkillInput"},
      {"skill_get", R"({"id":5})",
       "invalid args `id` for command `skill_get`: invalid type: integer `5`, expected a string"},
      {"skill_update", R"({"id":"x"})",
       "invalid args `updates` for command `skill_update`: command skill_update missing required "
       "key updates"},
      {"settings_update", R"({"settings":{"apiBase":"a","model":"m"}})",
       "invalid args `settings` for command `settings_update`: missing field `apiKey`"},
      {"chat_send", R"({"onEvent":"a"})",
       "invalid args `message` for command `chat_send`: command chat_send missing required key "
       "message"},
      {"chat_send", R"({"message":"hi"})",
       "invalid args `onEvent` for command `chat_send`: command chat_send missing required key "
       "onEvent"},
      {"chat_send", R"({"message":"hi","mode":3,"onEvent":"a"})",
       "invalid args `mode` for command `chat_send`: invalid type: integer `3`, expected a string"},
      {"task_cancel", "[]",
       "invalid args `taskId` for command `task_cancel`: command task_cancel missing required key "
       "taskId"},
      {"no_such_command", "{}", "command no_such_command not found"},
  };
  for (const auto& c : cases) {
    // The command and arguments are printed on failure to show which case broke.
    EXPECT_EQ(compact(app.invoke(c.command, c.args)), std::string("error: ") + c.error)
        << c.command << " " << c.args;
  }
  // Nothing ran: no skill, no conversation, no request.
  EXPECT_TRUE(storage::list_skills(app.db()).value().empty());
  EXPECT_EQ(compact(app.invoke("conversation_list", "{}")), "[]");
  EXPECT_TRUE(service.requests().empty());
}

TEST(ChatSend, ConversationIdAndModeRules) {
  FakeModelService service;
  // Every turn gets an empty stream by default, so turns can run without enqueuing a response for
  // each.
  service.set_default(ScriptedResponse::sse({}));
  AppFixture app(service);
  auto fresh =
      app.invoke("chat_send", R"({"message":"","conversationId":null,"mode":null,"onEvent":"a"})");
  ASSERT_TRUE(fresh);
  std::string id = (*fresh)["conversationId"];
  EXPECT_NE(id, (*fresh)["taskId"].get<std::string>());
  ASSERT_TRUE(app.channels().get("a")->wait_for_done());
  // An empty string is used as the id as given, not replaced by a new one.
  auto empty_id = app.invoke("chat_send", R"({"message":"x","conversationId":"","onEvent":"b"})");
  ASSERT_TRUE(empty_id);
  EXPECT_EQ((*empty_id)["conversationId"], "");
  ASSERT_TRUE(app.channels().get("b")->wait_for_done());
  auto conversations = storage::list_conversations(app.db()).value();
  std::set<std::string> ids;
  for (const auto& c : conversations) ids.insert(c.id);
  // Both turns stored their conversations, one under the generated id and one under "".
  EXPECT_EQ(ids, (std::set<std::string>{id, ""}));
}

TEST(Commands, ErrorsCarryTheKindTheirFailureIs) {
  FakeModelService service;
  AppFixture app(service);
  // This first create makes the first case below a duplicate.
  ASSERT_TRUE(app.invoke("skill_create", std::string(R"({"skill":)") + kSkill + "}"));
  struct Case {
    const char* command;
    std::string args;
    ErrorKind kind;
  };
  // Conflict comes from the unique name constraint, not_found from unknown ids and command names,
  // and invalid_argument from a missing key or input that does not parse, as "[1".
  const Case cases[] = {
      {"skill_create", std::string(R"({"skill":)") + kSkill + "}", ErrorKind::conflict},
      {"skill_get", R"({"id":"no-such-id"})", ErrorKind::not_found},
      {"skill_update", R"({"id":"no-such-id","updates":{}})", ErrorKind::not_found},
      {"task_cancel", R"({"taskId":"no-such-task"})", ErrorKind::not_found},
      {"skill_get", "{}", ErrorKind::invalid_argument},
      {"skill_get", "[1", ErrorKind::invalid_argument},
      {"no_such_command", "{}", ErrorKind::not_found},
  };
  for (const auto& c : cases) {
    auto result = app.invoke(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args;
    EXPECT_EQ(result.error().kind, c.kind)
        << c.command << " " << c.args << ": " << result.error().message;
  }
}

TEST(Commands, AppStatusTellsWhereThingsAreAndWhyAStoredKeyCannotBeRead) {
  FakeModelService service;
  AppFixture app(service);
  auto status = app.invoke("app_status", "{}");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["version"], PAVONIX_VERSION);
  EXPECT_EQ((*status)["dataDir"], app.data_dir().string());
  // With the file store, credentialStore reads "file " and then the path of credentials.json in
  // the data directory.
  EXPECT_EQ((*status)["credentialStore"], "file " + (app.data_dir() / "credentials.json").string());
  EXPECT_TRUE((*status)["credentialProblem"].is_null());

  // A truncated JSON file makes the store unreadable, and app_status reports it with a problem
  // text containing "is damaged".
  test::write_file_bytes(app.data_dir() / "credentials.json", R"({"api_key": "sk-cut)");
  status = app.invoke("app_status", "{}");
  ASSERT_TRUE(status);
  ASSERT_TRUE((*status)["credentialProblem"].is_string());
  EXPECT_NE((*status)["credentialProblem"].get<std::string>().find("is damaged"),
            std::string::npos);
  auto settings = app.invoke("settings_get", "{}");
  ASSERT_TRUE(settings) << "the settings still load, without the key";
  // The key that cannot be read comes back empty.
  EXPECT_EQ((*settings)["apiKey"], "");

  // Saving the key again repairs it.
  auto saved =
      app.invoke("settings_update",
                 Json{{"settings", {{"apiBase", "b"}, {"apiKey", "k2"}, {"model", "m"}}}}.dump());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE((*app.invoke("app_status", "{}"))["credentialProblem"].is_null());
}

TEST(Commands, StartUpGoesOnWithADamagedCredentialFile) {
  TempDir dir;
  // Selects the file credential store before start_up, so the damaged file in dir is the one read.
  setenv("PAVONIX_CREDENTIAL_STORE", "file", 1);
  test::write_file_bytes(dir / "credentials.json", "not json at all");
  auto state = start_up(dir.path().string());
  ASSERT_TRUE(state) << state.error().message;
  // Start-up still succeeds, and the active client uses the default model.
  EXPECT_EQ((*state)->profiles->current()->active().client->model(), "gpt-4o");
}

TEST(Commands, PreferencesAreReadWholeAndChangedByName) {
  FakeModelService service;
  AppFixture app(service);
  // The preferences of a fresh fixture, in the key order the commands emit them.
  constexpr std::string_view kDefaults =
      R"({"askBeforeTools":true,"shellSandbox":"off","workspaceFolder":"","sandboxEnv":[],)"
      R"("requestUsage":false,"skillFolders":[]})";
  EXPECT_EQ(compact(app.invoke("preferences_get", "{}")), kDefaults);
  // An empty update changes nothing and returns the whole set.
  EXPECT_EQ(compact(app.invoke("preferences_update", R"({"preferences":{}})")), kDefaults);
  // Only the named keys change; the other keys keep their values, and the reply is the whole set.
  EXPECT_EQ(
      compact(app.invoke("preferences_update",
                         R"({"preferences":{"askBeforeTools":false,"shellSandbox":"isolated"}})")),
      R"({"askBeforeTools":false,"shellSandbox":"isolated","workspaceFolder":"","sandboxEnv":[],)"
      R"("requestUsage":false,"skillFolders":[]})");
  // shellSandbox takes only the values listed in the message.
  EXPECT_EQ(compact(app.invoke("preferences_update", R"({"preferences":{"shellSandbox":"on"}})")),
            "error: invalid args `preferences` for command `preferences_update`: invalid value "
            "for preference `shellSandbox`: expected one of `off` `workspace` `isolated`");
  // An unknown key is refused by name, not ignored.
  EXPECT_EQ(compact(app.invoke("preferences_update", R"({"preferences":{"theme":"dark"}})")),
            "error: invalid args `preferences` for command `preferences_update`: unknown "
            "preference `theme`");
  EXPECT_EQ(compact(app.invoke("preferences_update", "{}")),
            "error: invalid args `preferences` for command `preferences_update`: command "
            "preferences_update missing required key preferences");
  // The settings are not preferences.
  EXPECT_EQ(compact(app.invoke("preferences_update", R"({"preferences":{"model":"x"}})")),
            "error: invalid args `preferences` for command `preferences_update`: unknown "
            "preference `model`");
}

}  // namespace
}  // namespace pavonix::test
