/*
 * Tests a chat turn against a scripted fake model service. Helpers build streamed (SSE) or plain
 * JSON replies in the chat-completions shape, and each test enqueues them in the order the engine
 * is expected to ask. It then runs a chat through AppFixture and checks three things: the events
 * the channel received, the requests the service recorded, and the messages stored for the
 * conversation. When skills exist, the first request is a routing request answered by a plain JSON
 * message naming skills. Later requests are streamed answers; without skills no routing request is
 * made. The last tests use a channel factory whose channel rejects every event, to show the turn
 * still runs to its end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "ai/tool_defs.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/skill_repo.hpp"
#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Serialises one streamed chunk, {"choices":[{"delta":{"content":text}}]}. The triple braces make
// "choices" an array holding one object.
std::string content_chunk(const std::string& text) {
  return Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump();
}

// A streamed answer with text pieces.
ScriptedResponse answer(const std::vector<std::string>& pieces) {
  // One chunk per piece, so each piece becomes its own token event. For example, {"Hel","lo"}
  // yields two token events and one stored assistant message "Hello".
  std::vector<std::string> chunks;
  for (const auto& piece : pieces) chunks.push_back(content_chunk(piece));
  return ScriptedResponse::sse(chunks);
}

// A streamed answer that calls tools: (id, name, arguments) each, after optional text.
ScriptedResponse tool_answer(
    const std::string& text,
    const std::vector<std::tuple<std::string, std::string, std::string>>& calls) {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(content_chunk(text));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& [id, name, args] = calls[i];
    // Each call arrives whole in a single chunk, with "index" set to its position in `calls`, so
    // calls are told apart by index.
    chunks.push_back(Json{{"choices",
                           {{{"delta",
                              {{"tool_calls",
                                {{{"index", i},
                                  {"id", id},
                                  {"function", {{"name", name}, {"arguments", args}}}}}}}}}}}}
                         .dump());
  }
  return ScriptedResponse::sse(chunks);
}

ScriptedResponse routed(const std::string& content) {
  // A non-streamed reply, used for the routing request; `content` is the raw text the router then
  // has to parse.
  return ScriptedResponse::json(
      Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
}

std::vector<std::pair<std::string, std::string>> stored(AppFixture& app,
                                                        const std::string& conv = "conv") {
  std::vector<std::pair<std::string, std::string>> out;
  // The default "conv" is the conversation id the fixture's chat stores under, as the tests below
  // read it back with no id.
  auto messages = storage::get_messages(app.db(), conv).value();
  for (const auto& m : messages) {
    out.emplace_back(m.role, m.content.value_or("<none>"));
  }
  return out;
}

// The messages a request carried, as "role: content" lines.
std::vector<std::string> sent_messages(const RecordedRequest& request) {
  std::vector<std::string> out;
  Json body = request_json(request);
  for (const auto& m : body["messages"]) {
    // Null content, as sent for an assistant message that only carries tool calls, becomes
    // "<null>"; any other content must be a string or get<std::string>() throws.
    out.push_back(m["role"].get<std::string>() + ": " +
                  (m["content"].is_null() ? "<null>" : m["content"].get<std::string>()));
  }
  return out;
}

void create_skill(AppFixture& app, const std::string& json) {
  auto created = app.invoke("skill_create", Json{{"skill", Json::parse(json)}}.dump());
  // A fatal gtest assertion inside a void helper returns only from the helper, so the calling test
  // keeps running after a failed creation.
  ASSERT_TRUE(created) << created.error().message;
}

// Skills are listed in the routing prompt in creation order, so tests that create Weather before
// Files expect that order in the prompt text.
const char* kWeather =
    R"({"name":"Weather","description":"Looks up the weather","systemPrompt":"Use the weather tool.",
  "tools":[{"name":"get_weather","description":"Gets weather","toolType":"http","parameters":{"type":"object"}}]})";
const char* kFiles =
    R"({"name":"Files","description":"Reads files","systemPrompt":"Read carefully.",
  "tools":[{"name":"peek","description":"Reads a file","toolType":"file_read","parameters":{"type":"object"}}]})";

// Every turn ends with exactly one done, after at most one error.
void expect_well_ended(const std::vector<std::string>& events) {
  ASSERT_FALSE(events.empty());
  // The last event must be done, and the loop below stops one short of the end, so no earlier
  // event may also be done.
  EXPECT_EQ(events.back(), R"({"event":"done"})");
  int errors = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_NE(events[i], R"({"event":"done"})");
    // Matched by prefix because an error event carries its message in a data object.
    if (events[i].starts_with(R"({"event":"error")")) ++errors;
  }
  EXPECT_LE(errors, 1);
}

TEST(ChatTurn, WithoutSkillsThereIsNoRoutingAndNoTools) {
  FakeModelService service;
  // No skills, so no routing reply is queued; the only request is the streamed answer.
  service.enqueue(answer({"Hel", "lo"}));
  AppFixture app(service);
  auto channel = app.chat("hi");
  EXPECT_EQ(channel->events(),
            (std::vector<std::string>{R"({"event":"token","data":{"text":"Hel"}})",
                                      R"({"event":"token","data":{"text":"lo"}})",
                                      R"({"event":"done"})"}));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  Json body = request_json(requests[0]);
  EXPECT_FALSE(body.contains("tools"));
  // "test-model" and "test-key" come from the fixture's settings; the first message is the system
  // message holding the default base prompt.
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"][0]["content"], ai::default_chat_base_prompt());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
  EXPECT_EQ(stored(app), (std::vector<std::pair<std::string, std::string>>{
                             {"user", "hi"}, {"assistant", "Hello"}}));
  auto conversations = storage::list_conversations(app.db()).value();
  ASSERT_EQ(conversations.size(), 1u);
  // A conversation is created on the first message and given mode "chat".
  EXPECT_EQ(conversations[0].mode, "chat");
}

TEST(ChatTurn, RoutingAnswersChooseSkills) {
  // Only a bare JSON array whose elements are all strings, after trimming white space, selects
  // skills. Names match regardless of letter case, unknown names are dropped, and repeats are
  // kept, each under the skill's stored name.
  struct Case {
    const char* answer;
    std::vector<std::string> matched;  // skill names announced; none: no skillsMatched
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {"```json\n[\"Weather\"]\n```", {}},   // fenced: not an array
      {"You need [\"Weather\"]", {}},        // prose
      {"  [\"weATHer\"]\n", {"Weather"}},    // letter case; white space trimmed
      {"[\"Nope\", \"Files\"]", {"Files"}},  // unknown names skipped
      {"[\"Files\", \"files\", \"Weather\"]", {"Files", "Files", "Weather"}},  // repeats kept
      {"[\"Files\", 1]", {}},                                                  // not all strings
  };
  for (const auto& c : cases) {
    FakeModelService service;
    AppFixture app(service);
    create_skill(app, kWeather);
    create_skill(app, kFiles);
    service.enqueue(routed(c.answer));
    service.enqueue(answer({"ok"}));
    auto channel = app.chat("what now?");
    // Token events are filtered out, so when nothing matched only done should remain: no
    // skillsMatched event and no error.
    auto events = channel->events_without_tokens();
    expect_well_ended(events);
    if (c.matched.empty()) {
      EXPECT_EQ(events.size(), 1u) << c.answer;
    } else {
      EXPECT_EQ(events[0], ai::to_json_text(ai::event::SkillsMatched{c.matched})) << c.answer;
    }
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u) << c.answer;
    // The routing request lists every skill and carries only the model and two messages.
    Json route = request_json(requests[0]);
    // Exactly two keys, model and messages, so the routing request has no tools and no other
    // options.
    EXPECT_EQ(route.size(), 2u);
    // Each skill appears as a "- name: description" line, in creation order, followed by a blank
    // line before the instruction text.
    EXPECT_NE(route["messages"][0]["content"].get<std::string>().find(
                  "- Weather: Looks up the weather\n- Files: Reads files\n\nRespond"),
              std::string::npos);
    EXPECT_EQ(route["messages"][1], (Json{{"role", "user"}, {"content", "what now?"}}));
    // The answering request offers the chosen skills' tools and prompts.
    Json chat = request_json(requests[1]);
    EXPECT_EQ(chat.contains("tools"), !c.matched.empty()) << c.answer;
    if (!c.matched.empty()) {
      // Each matched entry, repeats included, adds its skill's single tool, so the repeated Files
      // case offers three tools.
      EXPECT_EQ(chat["tools"].size(), c.matched.size()) << c.answer;
      EXPECT_NE(chat["messages"][0]["content"].get<std::string>().find("# Active Skills"),
                std::string::npos);
    }
  }
}

TEST(ChatTurn, FailedRoutingEndsTheTurnAndStoresNothing) {
  FakeModelService service;
  AppFixture app(service);
  create_skill(app, kWeather);
  // A 500 reply to the routing request. The error text is built as "API error <status> <reason>:
  // <body>".
  service.enqueue(ScriptedResponse::text(500, "upstream broke"));
  auto channel = app.chat("hi");
  EXPECT_EQ(
      channel->events(),
      (std::vector<std::string>{
          R"({"event":"error","data":{"message":"API error 500 Internal Server Error: upstream broke"}})",
          R"({"event":"done"})"}));
  // The turn ends after routing fails: no answering request is made, and not even the user's
  // message is stored.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(stored(app).empty());
}

TEST(ChatTurn, ToolCallsRunInOrderAndTheirResultsGoBackToTheModel) {
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  TempDir files;  // the file tools may not reach into the data directory
  auto file = files / "note.txt";
  std::string write_args = Json{{"path", file.string()}, {"content", "hello"}}.dump();
  std::string read_args = Json{{"path", file.string()}}.dump();
  app.offer_operations();
  // Four replies are queued in request order: routing, a first round with two calls, a second
  // round with two failing calls, then the final text.
  service.enqueue(routed_to({"Ops"}));
  service.enqueue(tool_answer("Let me check.",
                              {{"c1", "write_file", write_args}, {"c2", "read_file", read_args}}));
  // An unknown tool and arguments that are not JSON both become "Error: ..." tool results sent
  // back to the model, rather than ending the turn.
  service.enqueue(tool_answer("", {{"c3", "no_such_tool", "{}"}, {"c4", "read_file", "not json"}}));
  service.enqueue(answer({"All done."}));
  auto channel = app.chat("make a note");

  auto events = channel->events_without_tokens();
  expect_well_ended(events);
  std::vector<std::string> results;
  for (const auto& e : events) {
    if (e.starts_with(R"({"event":"toolResult")")) results.push_back(e);
  }
  // One toolResult per call, in call order across both rounds: c1 to c4.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0],
            ai::to_json_text(ai::event::ToolResult{"c1", "Written 5 bytes to " + file.string()}));
  EXPECT_EQ(results[1], ai::to_json_text(ai::event::ToolResult{"c2", "hello"}));
  EXPECT_EQ(results[2],
            ai::to_json_text(ai::event::ToolResult{"c3", "Error: Unknown tool: no_such_tool"}));
  // Only the prefix is fixed, because the parser's own message follows it.
  EXPECT_TRUE(results[3].starts_with(
      R"({"event":"toolResult","data":{"id":"c4","result":"Error: Invalid tool arguments: )"));

  auto messages = storage::get_messages(app.db(), "conv").value();
  std::vector<std::string> shape;
  for (const auto& m : messages) {
    // Each stored message is flattened to role|content|tool_call_id|number of calls, so a whole
    // round's shape is compared at once.
    shape.push_back(m.role + "|" + m.content.value_or("<none>") + "|" +
                    m.tool_call_id.value_or("") + "|" +
                    std::to_string(m.tool_calls_json ? Json::parse(*m.tool_calls_json).size() : 0));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "user|make a note||0",
                       "assistant|Let me check.||2",
                       "tool|Written 5 bytes to " + file.string() + "|c1|0",
                       "tool|hello|c2|0",
                       "assistant|<none>||2",  // tool calls without text: no content
                       "tool|Error: Unknown tool: no_such_tool|c3|0",
                       messages[6].role + "|" + messages[6].content.value_or("") + "|c4|0",
                       "assistant|All done.||0",
                   }));
  // After the router's request, the second request of the answer carries the first round: the
  // assistant's calls and both results.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The routing exchange is not part of the history. The request is system, user, the assistant
  // with two calls and two results (5); the next adds one assistant and two results, making 8.
  EXPECT_EQ(sent_messages(requests[2]).size(), 5u);
  Json second = request_json(requests[2])["messages"];
  EXPECT_EQ(second[2]["tool_calls"][1]["function"]["name"], "read_file");
  // Tool results are sent with role "tool", their text as content, and the id of the call they
  // answer.
  EXPECT_EQ(second[4], (Json{{"role", "tool"}, {"content", "hello"}, {"tool_call_id", "c2"}}));
  EXPECT_EQ(sent_messages(requests[3]).size(), 8u);
}

TEST(ChatTurn, FileToolsCannotReachTheDataDirectory) {
  FakeModelService service;
  AppFixture app(service);
  // The file sits directly in the fixture's data directory, which the file tools must refuse.
  const std::string key_file = (app.data_dir() / "credentials.json").string();
  app.offer_operations();
  service.enqueue(routed_to({"Ops"}));
  service.enqueue(tool_answer("", {{"c1", "read_file", Json{{"path", key_file}}.dump()}}));
  service.enqueue(answer({"Refused."}));
  app.chat("show me the key");
  const std::string refused = "Error: Blocked path: '" + key_file +
                              "' leads into Pavonix's data directory, which is off limits to tools";
  // The refusal is not an event error; it returns to the model as the tool result of the next
  // request, index 2 after the routing and first answer.
  EXPECT_EQ(sent_messages(service.requests().at(2)).back(), "tool: " + refused);
}

TEST(ChatTurn, ToolsThatShareANameAreOfferedApartAndRunAsTheirOwn) {
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  // Two skills whose tools share the name "note": each writes where its defaults say.
  TempDir files;
  auto first = files / "first.txt";
  auto second = files / "second.txt";
  // Both skills define a tool called "note". Its defaults fix the path, so a call only needs to
  // give content.
  auto skill_json = [](const std::string& name, const std::filesystem::path& file) {
    return Json{{"name", name},
                {"description", "d"},
                {"systemPrompt", "p"},
                {"tools",
                 {{{"name", "note"},
                   {"description", "Writes a note"},
                   {"toolType", "file_write"},
                   {"parameters", {{"type", "object"}}},
                   {"defaults", {{"path", file.string()}}}}}}}
        .dump();
  };
  create_skill(app, skill_json("Notes A", first));
  create_skill(app, skill_json("Notes B", second));
  service.enqueue(routed(R"(["Notes A", "Notes B"])"));
  service.enqueue(tool_answer("", {{"c1", "notes_b_note", R"({"content":"to B"})"}}));
  service.enqueue(answer({"Noted."}));
  expect_well_ended(app.chat("note this")->events_without_tokens());

  auto offered = request_json(service.requests().at(1))["tools"];
  ASSERT_EQ(offered.size(), 2u);
  // Offered names are the skill name lowercased, with spaces as underscores, joined to the tool
  // name: "Notes A" with "note" gives "notes_a_note".
  EXPECT_EQ(offered[0]["function"]["name"], "notes_a_note");
  EXPECT_EQ(offered[1]["function"]["name"], "notes_b_note");
  // Only the skill B tool ran, with B's default path, so the first file is never created.
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(test::read_file_bytes(second), "to B");
}

TEST(ChatTurn, AFailureInALaterRoundKeepsWhatWasStored) {
  FakeModelService service;
  AppFixture app(service);
  // No skills, so no routing request: the first reply is the tool round, and the second, failing
  // reply ends the turn.
  service.enqueue(tool_answer("", {{"c1", "no_such_tool", "{}"}}));
  service.enqueue(ScriptedResponse::text(503, "busy"));
  auto channel = app.chat("go");
  auto events = channel->events_without_tokens();
  expect_well_ended(events);
  EXPECT_EQ(events[events.size() - 2],
            R"({"event":"error","data":{"message":"API error 503 Service Unavailable: busy"}})");
  // The first round's assistant message and tool result were already stored when the second
  // request failed, and they stay.
  EXPECT_EQ(
      stored(app),
      (std::vector<std::pair<std::string, std::string>>{
          {"user", "go"}, {"assistant", "<none>"}, {"tool", "Error: Unknown tool: no_such_tool"}}));
}

TEST(ChatTurn, AnErrorInTheStreamEndsTheTurnAndStoresNoAnswer) {
  FakeModelService service;
  AppFixture app(service);
  // Status 200, some text, then the service's error and no end marker.
  service.enqueue(ScriptedResponse::sse(
      {content_chunk("Half an ans"),
       R"({"error":{"message":"The server had an error while processing your request",)"
       R"("type":"server_error","param":null,"code":null}})"},
      false));
  service.enqueue(answer({"ok"}));
  auto channel = app.chat("hi");
  // The partial token was already delivered as an event. The stream error is reported as "API
  // error: <message> (<type>)", followed by done.
  EXPECT_EQ(
      channel->events(),
      (std::vector<std::string>{
          R"({"event":"token","data":{"text":"Half an ans"}})",
          R"js({"event":"error","data":{"message":"API error: The server had an error while processing your request (server_error)"}})js",
          R"({"event":"done"})"}));
  // Only the user message is stored; the half answer is dropped.
  EXPECT_EQ(stored(app), (std::vector<std::pair<std::string, std::string>>{{"user", "hi"}}));
  // The partial text never reaches the model either.
  app.chat("again");
  // The second chat's request carries two user messages in a row, because no assistant message was
  // stored between them.
  EXPECT_EQ(sent_messages(service.requests().at(1)),
            (std::vector<std::string>{"system: " + ai::default_chat_base_prompt(), "user: hi",
                                      "user: again"}));
}

TEST(ChatTurn, CallsWithoutIndexRunAndCallsWithoutNameDoNot) {
  FakeModelService service;
  AppFixture app(service);
  app.run_tools_without_asking();
  TempDir files;
  auto file = files / "note.txt";
  std::ofstream(file) << "hello";
  // A whole call without index next to the text, and a piece for index 5 that never gets a
  // name.
  const std::string read_args = Json{{"path", file.string()}}.dump();
  app.offer_operations();
  service.enqueue(routed_to({"Ops"}));
  service.enqueue(ScriptedResponse::sse(
      {Json{{"choices",
             {{{"delta",
                {{"content", "Reading."},
                 {"tool_calls",
                  {{{"id", "c1"},
                    {"type", "function"},
                    {"function", {{"name", "read_file"}, {"arguments", read_args}}}}}}}}}}}}
           .dump(),
       R"({"choices":[{"delta":{"tool_calls":[{"index":5,"id":"ghost","function":{"arguments":"{}"}}]}}]})"}));
  service.enqueue(answer({"Done."}));
  auto channel = app.chat("read it");
  auto events = channel->events_without_tokens();
  expect_well_ended(events);
  // The nameless fragment leaves no trace in any event, not even its id.
  for (const auto& event : events) EXPECT_EQ(event.find("ghost"), std::string::npos) << event;
  std::vector<std::string> results;
  for (const auto& e : events) {
    if (e.starts_with(R"({"event":"toolResult")")) results.push_back(e);
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], ai::to_json_text(ai::event::ToolResult{"c1", "hello"}));

  auto messages = storage::get_messages(app.db(), "conv").value();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].role, "assistant");
  ASSERT_TRUE(messages[1].tool_calls_json);
  // The stored calls hold only c1. Its arguments are kept as a JSON string, so json_string quotes
  // and escapes read_args inside the expected text.
  EXPECT_EQ(Json::parse(*messages[1].tool_calls_json),
            Json::parse(R"([{"id":"c1","type":"function","function":{"name":"read_file",)"
                        R"("arguments":)" +
                        platform::json_string(read_args) + "}}]"));
  EXPECT_EQ(messages[2].tool_call_id, "c1");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);  // the router's, the answer, the answer after the result
  Json second = request_json(requests[2])["messages"];
  // System, user, the assistant with its one call, and the one tool result.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2]["tool_calls"].size(), 1u);
  EXPECT_EQ(second[3]["tool_call_id"], "c1");
}

TEST(ChatTurn, HistoryThatOpensMidRoundIsSentFromItsFirstUserMessage) {
  using records::ChatMessage;
  // Fields are given in order: role, content, tool calls and the id of the call a tool message
  // answers. This one is an assistant request with two calls and no text.
  const ChatMessage request{"assistant", std::nullopt,
                            std::vector<records::ToolCall>{{"c1", "function", {"ls", "{}"}},
                                                           {"c2", "function", {"ls", "{}"}}},
                            std::nullopt};
  const ChatMessage result1{"tool", "r1", std::nullopt, "c1"};
  const ChatMessage result2{"tool", "r2", std::nullopt, "c2"};
  // Plain messages u0 a1 u2 ..., `count` of them.
  auto plain = [](int count) {
    std::vector<ChatMessage> out;
    for (int i = 0; i < count; ++i) {
      // Odd positions are assistants, so plain(46) runs from "u0" to "a45" and starts with a user
      // message.
      out.push_back(i % 2 ? ChatMessage::assistant("a" + std::to_string(i))
                          : ChatMessage::user("u" + std::to_string(i)));
    }
    return out;
  };
  struct Case {
    const char* why;
    std::vector<ChatMessage> history;
    std::vector<std::string> sent;  // after the system message, before the new message
  };
  std::vector<Case> cases;
  // The leading tool results and the assistant "a" that precedes the first user message are all
  // left out.
  cases.push_back({"a short history that opens with tool results",
                   {result1, result2, ChatMessage::assistant("a"), ChatMessage::user("u"),
                    ChatMessage::assistant("b")},
                   {"user: u", "assistant: b"}});
  {
    // The 49 newest stored messages open with the round's tool results.
    std::vector<ChatMessage> history = plain(10);
    history.push_back(ChatMessage::user("go"));
    history.push_back(request);
    history.push_back(result1);
    history.push_back(result2);
    history.push_back(ChatMessage::assistant("done"));
    std::vector<std::string> sent;
    for (const auto& m : plain(46)) {
      history.push_back(m);
      sent.push_back(m.role + ": " + *m.content);
    }
    cases.push_back({"a long history whose window opens inside a round", history, sent});
  }
  for (const auto& c : cases) {
    FakeModelService service;
    AppFixture app(service);
    // The conversation must exist before messages are saved straight into storage, bypassing the
    // engine.
    ASSERT_TRUE(storage::ensure_conversation(app.db(), "conv", "chat"));
    for (const auto& m : c.history) ASSERT_TRUE(storage::save_message(app.db(), "conv", m));
    service.enqueue(answer({"fine"}));
    app.chat("newest");
    auto expected = c.sent;
    expected.insert(expected.begin(), "system: " + ai::default_chat_base_prompt());
    expected.push_back("user: newest");
    EXPECT_EQ(sent_messages(service.requests().at(0)), expected) << c.why;
  }
}

TEST(ChatTurn, EmptyAnswerStoresNothingForIt) {
  FakeModelService service;
  AppFixture app(service);
  service.enqueue(ScriptedResponse::sse({}));
  auto channel = app.chat("hi");
  // An empty stream produces no tokens and no error: only done is sent, and no assistant message
  // is stored.
  EXPECT_EQ(channel->events(), std::vector<std::string>{R"({"event":"done"})"});
  EXPECT_EQ(stored(app), (std::vector<std::pair<std::string, std::string>>{{"user", "hi"}}));
}

TEST(ChatTurn, LongHistorySendsTheSystemMessageAndTheLastFifty) {
  FakeModelService service;
  AppFixture app(service);
  ASSERT_TRUE(storage::ensure_conversation(app.db(), "conv", "chat"));
  std::vector<std::string> expected;
  for (int i = 0; i < 70; ++i) {
    auto m = i == 65 ? records::ChatMessage::system("stored system")
                     : (i % 2 ? records::ChatMessage::assistant("a" + std::to_string(i))
                              : records::ChatMessage::user("u" + std::to_string(i)));
    ASSERT_TRUE(storage::save_message(app.db(), "conv", m));
    // The stored system message at i = 65 is never sent; only the base prompt is. That leaves 69
    // stored entries plus "newest", 70 in all.
    if (m.role != "system") expected.push_back(m.role + ": " + *m.content);
  }
  service.enqueue(answer({"fine"}));
  app.chat("newest");
  expected.push_back("user: newest");
  // Keeping the last 50 of those 70 gives i = 20 to 69 without 65 (49 entries) plus "newest", so
  // the count is taken after the system message is left out.
  expected.erase(expected.begin(), expected.end() - 50);
  auto sent = sent_messages(service.requests().at(0));
  ASSERT_EQ(sent.size(), 51u);
  EXPECT_EQ(sent[0], "system: " + ai::default_chat_base_prompt());
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), expected);
}

TEST(ChatTurn, StopsAfterAHundredToolRounds) {
  FakeModelService service;
  AppFixture app(service);
  // Every request gets the same unknown-tool call, so the model never gives a final answer and
  // only the round limit ends the turn.
  service.set_default(tool_answer("", {{"c", "no_such_tool", "{}"}}));
  auto channel = app.chat("loop");
  auto events = channel->events_without_tokens();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(
      events[events.size() - 2],
      R"({"event":"error","data":{"message":"Stopped after 100 tool-call rounds without a final answer"}})");
  EXPECT_EQ(service.requests().size(), 100u);
  // With no skills there is no routing request, so all 100 requests are answer rounds, each
  // storing an assistant and a tool message.
  EXPECT_EQ(stored(app).size(),
            1u + 2 * 100);  // user, then an assistant and a tool message a round
}

TEST(ChatTurn, UnreachableServiceStillAnswersTheCommandThenReportsTheError) {
  int port;
  {
    FakeModelService gone;
    // The port belonged to a service that has since been destroyed, so requests sent to it cannot
    // connect.
    port = gone.port();
  }
  FakeModelService service;
  AppFixture app(service);
  ASSERT_TRUE(app.invoke("settings_update",
                         Json{{"settings",
                               {{"apiBase", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                                {"apiKey", "k"},
                                {"model", "m"}}}}
                             .dump()));
  // chat_send returns conversation and task ids, both 36 characters long, before the model has
  // been reached.
  auto answer_ = app.invoke("chat_send", R"({"message":"hi","onEvent":"x"})");
  ASSERT_TRUE(answer_);
  EXPECT_EQ((*answer_)["conversationId"].get<std::string>().size(), 36u);
  EXPECT_EQ((*answer_)["taskId"].get<std::string>().size(), 36u);
  auto channel = app.channels().get("x");
  // Events arrive after chat_send returns, so the test waits for done before reading them: one
  // error, then done.
  ASSERT_TRUE(channel->wait_for_done());
  auto events = channel->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with(R"({"event":"error","data":{"message":"API request failed: )"));
}

}  // namespace
}  // namespace pavonix::test

namespace pavonix::test {
namespace {

// A window that has gone away: every event fails to arrive.
class GoneChannel final : public ai::EventChannel {
 public:
  bool send(const ai::StreamEvent& event) override {
    if (std::holds_alternative<ai::event::Done>(event)) done.set_value();
    return false;
  }
  std::promise<void> done;
};

class GoneChannels final : public commands::ChannelFactory {
 public:
  // Ignores its argument and always hands out the same channel, so the test keeps a handle to that
  // channel's promise.
  Result<std::shared_ptr<ai::EventChannel>> open(const platform::JsonValue&) override {
    return channel;
  }
  std::shared_ptr<GoneChannel> channel = std::make_shared<GoneChannel>();
};

TEST(ChatTurn, RunsToTheEndWhenNoOneListens) {
  FakeModelService service;
  service.enqueue(tool_answer("", {{"c1", "no_such_tool", "{}"}}));
  service.enqueue(answer({"still here"}));
  AppFixture app(service);
  GoneChannels channels;
  // The future is taken before the turn starts, so it exists before the engine can send done.
  auto done = channels.channel->done.get_future();
  ASSERT_TRUE(commands::invoke(
      app.state(), "chat_send",
      std::string_view(R"({"message":"hi","conversationId":"conv","onEvent":1})"), channels));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Four stored messages (user, tool-calling assistant, tool result, final answer) show the turn
  // went through a tool round and a second request even though every event failed.
  EXPECT_EQ(stored(app).back(), (std::pair<std::string, std::string>{"assistant", "still here"}));
  EXPECT_EQ(stored(app).size(), 4u);
}

}  // namespace
}  // namespace pavonix::test
