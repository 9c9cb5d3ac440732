// The chat-completions client against the fake model service: real HTTP over loopback, with
// bodies cut into network pieces where the cases need them.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "ai/client.hpp"
#include "support/closed_port.hpp"
#include "support/fake_model_service.hpp"
#include "support/log_capture.hpp"

namespace pavonix::ai {
namespace {

using namespace std::chrono_literals;
using test::ClosedPort;
using test::FakeModelService;
using test::ScriptedResponse;

// ---- events and chunks as text ----

std::string token(std::string text) {
  // The four helpers build expected events as the same JSON text that RecordingChannel keeps, so
  // whole event lists compare as strings.
  return to_json_text(event::Token{std::move(text)});
}
std::string start(std::string id, std::string name) {
  return to_json_text(event::ToolCallStart{std::move(id), std::move(name)});
}
std::string arg(std::string id, std::string chunk) {
  return to_json_text(event::ToolCallArg{std::move(id), std::move(chunk)});
}
std::string complete(std::string id) {
  return to_json_text(event::ToolCallComplete{std::move(id)});
}

std::string json_string(std::string_view text) {
  // Quotes and escapes text as a JSON string literal: the text a"b becomes "a\"b".
  return platform::to_compact(Json(std::string(text)));
}

// A chunk carrying one piece of answer text.
std::string content(std::string_view text) {
  // content("Hi") gives {"choices":[{"delta":{"content":"Hi"}}]}, one streamed chunk.
  return R"({"choices":[{"delta":{"content":)" + json_string(text) + "}}]}";
}

// A chunk carrying one tool-call piece, given as its JSON object.
std::string piece(std::string_view tool_call) {
  return R"({"choices":[{"delta":{"tool_calls":[)" + std::string(tool_call) + "]}}]}";
}

// One server-sent-events data line followed by the blank line that ends the event: data_line("x")
// is "data: x\n\n".
std::string data_line(std::string_view payload) {
  return "data: " + std::string(payload) + "\n\n";
}

// The service's own error reports: the OpenAI service's (code null, so the type counts) and
// llama.cpp's server's (a numeric code).
constexpr const char* kServerError =
    R"({"error":{"message":"The server had an error while processing your request",)"
    R"("type":"server_error","param":null,"code":null}})";
constexpr const char* kNumericCodeError =
    R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})";

// Builds an expected ToolCall, always of type "function".
ToolCall call(std::string id, std::string name, std::string arguments) {
  return ToolCall{std::move(id), "function", FunctionCall{std::move(name), std::move(arguments)}};
}

// Keeps every event as its JSON text; `on_event` sees the count so far (a test can open a gate
// of the service once the client has handled what came before it).
class RecordingChannel : public EventChannel {
 public:
  bool send(const StreamEvent& event) override {
    events.push_back(to_json_text(event));
    // Runs after the push, so the count it is given includes the event just sent.
    if (on_event) on_event(events.size());
    return true;
  }
  std::vector<std::string> events;
  std::function<void(std::size_t)> on_event;
};

const std::vector<ChatMessage> kConversation = {ChatMessage::system("Be brief."),
                                                ChatMessage::user("Hi")};

// ---- requests ----

TEST(AiClientRequest, UrlHeadersAndBodies) {
  const std::vector<ToolDef> tools = {
      ToolDef{"function", FunctionDef{"ls", "Lists files.", Json{{"type", "object"}}}}};
  const std::vector<ToolDef> no_tools;
  const std::string messages =
      R"("messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}])";
  const std::string tools_json =
      R"("tools":[{"function":{"description":"Lists files.","name":"ls",)"
      R"("parameters":{"type":"object"}},"type":"function"}])";
  struct Case {
    const char* why;
    // The client should drop trailing slashes here, so every case expects the same api_base.
    const char* base_suffix;  // appended to the service's base URL
    bool stream;
    std::optional<std::vector<ToolDef>> tools;
    std::string body;
  };
  // The expected bodies list keys in alphabetical order: "content" before "role", then "messages",
  // "model", "stream", "tools". Both a missing tool list and an empty one leave out the "tools"
  // key.
  const Case cases[] = {
      {"complete: no stream key, no tools key without tools", "", false, std::nullopt,
       "{" + messages + R"(,"model":"m-1"})"},
      {"complete with tools; two trailing slashes are dropped", "//", false, tools,
       "{" + messages + R"(,"model":"m-1",)" + tools_json + "}"},
      {"stream with an empty tool list: no tools key", "/", true, no_tools,
       "{" + messages + R"(,"model":"m-1","stream":true})"},
      {"stream with tools", "", true, tools,
       "{" + messages + R"(,"model":"m-1","stream":true,)" + tools_json + "}"},
  };
  FakeModelService service;
  // Every request is answered with 500, so each call fails; only the request the service recorded
  // is checked.
  service.set_default(ScriptedResponse::text(500, "stop here"));
  for (const auto& c : cases) {
    AiClient client(service.base_url() + c.base_suffix, "sk-test", "m-1");
    EXPECT_EQ(client.api_base(), service.base_url()) << c.why;
    RecordingChannel channel;
    // The service keeps requests from earlier cases, so only the one new request is examined.
    const auto before = service.requests().size();
    if (c.stream) {
      EXPECT_FALSE(client.chat_completion_stream(kConversation, c.tools, channel)) << c.why;
    } else {
      EXPECT_FALSE(client.chat_completion(kConversation, c.tools)) << c.why;
    }
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.why;
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST") << c.why;
    // "/v1/chat/completions" is appended to the base URL, whatever slashes the base ended with.
    EXPECT_EQ(request.path, "/v1/chat/completions") << c.why;
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test") << c.why;
    EXPECT_EQ(request.header("Content-Type"), "application/json") << c.why;
    EXPECT_EQ(request.body, c.body) << c.why;
  }
}

TEST(AiClientRequest, EmptyKeyStillSendsTheAuthorizationHeader) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
  AiClient client(service.base_url(), "", "m");
  ASSERT_TRUE(client.chat_completion(kConversation, std::nullopt));
  // The header goes out as "Bearer " and arrives as "Bearer": HTTP drops white space at the
  // end of a field value.
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer");
}

TEST(AiClientRequest, KeyThatWouldBreakTheHeaderIsRefusedBeforeSending) {
  FakeModelService service;
  service.set_default(ScriptedResponse::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
  // A CR LF that would add a header, a bare trailing line feed, and an embedded NUL, which
  // survives only because the string is built with an explicit length of 4.
  const std::string keys[] = {"sk-1\r\nX-Injected: yes", "sk-2\n", std::string("sk\0x", 4)};
  for (const auto& key : keys) {
    AiClient client(service.base_url(), key, "m");
    auto answer = client.chat_completion(kConversation, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "API request failed: invalid value for header Authorization");
  }
  // The refusal happens in the client: not one of the three keys reached the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST(AiClientRequest, SequentialRequestsReuseTheConnection) {
  FakeModelService service;
  service.set_default(ScriptedResponse::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
  AiClient client(service.base_url(), "k", "m");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.chat_completion(kConversation, std::nullopt));
  std::set<int> ports;
  for (const auto& request : service.requests()) ports.insert(request.remote_port);
  // One remote port across three calls shows a single kept-alive connection served all of them.
  EXPECT_EQ(ports.size(), 1u);
}

// ---- complete answers ----

TEST(AiClientComplete, ReturnsTheFirstChoicesMessage) {
  FakeModelService service;
  // Only the first choice counts. Its null content becomes an empty optional and its tool call is
  // returned; "second" is ignored.
  service.enqueue(ScriptedResponse::json(R"({"id":"x","choices":[
      {"message":{"role":"assistant","content":null,"tool_calls":[
          {"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]}},
      {"message":{"content":"second"}}]})"));
  AiClient client(service.base_url(), "k", "m");
  auto message = client.chat_completion(kConversation, std::nullopt);
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_FALSE(message->content);
  EXPECT_EQ(message->tool_calls, std::vector{call("c1", "ls", "{}")});
}

TEST(AiClientComplete, Failures) {
  struct Case {
    const char* why;
    ScriptedResponse response;
    std::string message;  // exact, or the start when it ends in "..."
  };
  // Ends in a line feed, which the expected message keeps: the body is not trimmed.
  const std::string refusal = "{\"error\":{\"message\":\"Incorrect API key\"}}\n";
  const Case cases[] = {
      {"refused: code, reason phrase, body exactly as received",
       ScriptedResponse::json(refusal, 401), "API error 401 Unauthorized: " + refusal},
      {"refused with an empty body", ScriptedResponse::text(500, ""),
       "API error 500 Internal Server Error: "},
      {"refused with a code that has no phrase", ScriptedResponse::text(599, "x"),
       "API error 599 <unknown status code>: x"},
      {"not JSON", ScriptedResponse::json("<html>"), "Failed to parse response: parse error..."},
      {"not a completion", ScriptedResponse::json(R"({"data":[]})"),
       "Failed to parse response: missing field `choices`"},
      {"no choices", ScriptedResponse::json(R"({"choices":[]})"), "No choices in response"},
      {"a successful body that is the service's error: its type when the code is null",
       ScriptedResponse::json(kServerError),
       "API error: The server had an error while processing your request (server_error)"},
      {"a numeric code is written as its number", ScriptedResponse::json(kNumericCodeError),
       "API error: Context size has been exceeded. (500)"},
      {"body cut off", ScriptedResponse::json(R"({"choices":[]})").drop_at(5),
       "Failed to parse response: ..."},
  };
  FakeModelService service;
  AiClient client(service.base_url(), "k", "m");
  for (const auto& c : cases) {
    service.enqueue(c.response);
    auto message = client.chat_completion(kConversation, std::nullopt);
    ASSERT_FALSE(message) << c.why;
    // A message ending in "..." is a prefix rule: the actual message must start with the prefix
    // and add something after it.
    if (c.message.ends_with("...")) {
      const auto prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_TRUE(message.error().message.starts_with(prefix))
          << c.why << ": " << message.error().message;
      EXPECT_GT(message.error().message.size(), prefix.size()) << c.why;
    } else {
      EXPECT_EQ(message.error().message, c.message) << c.why;
    }
  }
}

// ---- streamed answers ----

struct StreamCase {
  const char* why;
  ScriptedResponse response;
  // The events expected, in order, as JSON text.
  std::vector<std::string> events;
  // The answer's whole text: every token joined.
  std::string text;
  std::vector<ToolCall> tool_calls = {};
  // A gate of the response that the channel opens once it has seen the first event.
  std::string open_on_first_event = {};
};

std::vector<StreamCase> stream_cases() {
  std::vector<StreamCase> cases;
  // The cases run one after another against one service and one client.
  cases.push_back({"lines ending in LF",
                   ScriptedResponse::sse({content("Hel"), content("lo")}),
                   {token("Hel"), token("lo")},
                   "Hello"});
  cases.push_back({"lines ending in CR LF",
                   ScriptedResponse::event_stream("data: " + content("Hel") + "\r\n\r\ndata: " +
                                                  content("lo") + "\r\n\r\ndata: [DONE]\r\n\r\n"),
                   {token("Hel"), token("lo")},
                   "Hello"});
  // "data:" with no space reads the same. After "data:[DONE]", the chunk with "after" is never
  // read.
  cases.push_back({"data: without a space is read like data: with one",
                   ScriptedResponse::event_stream("data:" + content("Hi") + "\n\ndata:[DONE]\n\n" +
                                                  data_line(content("after"))),
                   {token("Hi")},
                   "Hi"});
  // "DATA:" (wrong case) and "data " (no colon) are not data lines, nor are the event, comment, id
  // and retry lines. Only the tab-indented third line counts once its surrounding white space is
  // trimmed.
  cases.push_back({"only data lines count; surrounding white space is dropped",
                   ScriptedResponse::event_stream(
                       "event: message\n: keep-alive\nid: 7\nretry: 10\n" + std::string("DATA: ") +
                       content("a") + "\n" + "data " + content("b") + "\n" +
                       "\t data: " + content("c") + " \xC2\xA0\n\n"),
                   {token("c")},
                   "c"});
  cases.push_back({"an empty first piece of text is still a token",
                   ScriptedResponse::sse({content(""), content("a")}),
                   {token(""), token("a")},
                   "a"});
  {
    // The first piece ends inside "é"; the rest waits at a gate until the client has handled
    // the line before it, so the two pieces surely arrive apart. More cuts fall inside "€" and
    // the emoji.
    auto response = ScriptedResponse::sse({content("a"), content("é€😀")});
    // "é" takes two bytes in UTF-8, so one byte before its end falls between them.
    const std::size_t in_e = response.after("é") - 1;
    // "€" takes three bytes and the emoji four, so subtracting 2 and 3 lands inside each of them.
    response.gate_at(in_e, "split").cut_at(response.after("€") - 2).cut_at(response.after("😀") - 3);
    cases.push_back({"a character cut between network pieces arrives whole",
                     response,
                     {token("a"), token("é€😀")},
                     "aé€😀",
                     {},
                     "split"});
  }
  // Each byte arrives in its own network piece, including each byte of the multi-byte characters.
  cases.push_back({"every byte its own network piece",
                   ScriptedResponse::sse({content("ü"), content("→")}).cut_every(1),
                   {token("ü"), token("→")},
                   "ü→"});
  // Two ill-formed parts give two replacement characters, and the text between them is kept. The
  // body has no [DONE].
  cases.push_back(
      {"invalid bytes become U+FFFD, one per ill-formed part",
       ScriptedResponse::event_stream("data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"
                                      "b\xE2\x82"
                                      "c\"}}]}\n"),
       {token("a\uFFFDb\uFFFDc")},
       "a\uFFFDb\uFFFDc"});
  // The first piece brings the id and name, so the call starts there. Each arguments piece becomes
  // one arg event, and complete comes at the body's end.
  cases.push_back(
      {"a tool call in three pieces",
       ScriptedResponse::sse(
           {piece(R"({"index":0,"id":"call_1","type":"function","function":{"name":"read_file"}})"),
            piece(R"({"index":0,"function":{"arguments":"{\"path\":"}})"),
            piece(R"({"index":0,"function":{"arguments":"\"/tmp/a\"}"}})")}),
       {start("call_1", "read_file"), arg("call_1", R"({"path":)"), arg("call_1", R"("/tmp/a"})"),
        complete("call_1")},
       "",
       {call("call_1", "read_file", R"({"path":"/tmp/a"})")}});
  // Start events follow arrival order, 3 then 1. Completes and the returned calls follow index
  // order, 1 then 3, with nothing made for the unused indices 0 and 2.
  cases.push_back(
      {"sparse indices: calls go out in index order, and no empty call fills the gap",
       ScriptedResponse::sse({piece(R"({"index":3,"id":"c3","function":{"name":"ls"}})"),
                              piece(R"({"index":1,"id":"c1","function":{"name":"pwd"}})")}),
       {start("c3", "ls"), start("c1", "pwd"), complete("c1"), complete("c3")},
       "",
       {call("c1", "pwd", ""), call("c3", "ls", "")}});
  // One chunk with text and two unindexed whole calls. The text's token comes first, then each
  // call's start and arguments, then the completes in the same order.
  cases.push_back(
      {"pieces without index, each a whole call, next to text in the same chunk",
       ScriptedResponse::sse(
           {R"({"choices":[{"delta":{"content":"Checking.","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"pwd","arguments":""}}]}}]})"}),
       {token("Checking."), start("c1", "ls"), arg("c1", "{}"), start("c2", "pwd"), arg("c2", ""),
        complete("c1"), complete("c2")},
       "Checking.",
       {call("c1", "ls", "{}"), call("c2", "pwd", "")}});
  // Without an index, the id ties the third piece to c1. Repeating the name starts nothing new;
  // only the arguments are appended.
  cases.push_back(
      {"a piece without index continues the call with its id; a repeated name is no news",
       ScriptedResponse::sse(
           {piece(R"({"id":"c1","function":{"name":"read_file","arguments":"{\"pa"}})"),
            piece(R"({"id":"c2","function":{"name":"ls","arguments":"{}"}})"),
            piece(R"({"id":"c1","function":{"name":"read_file","arguments":"th\":1}"}})")}),
       {start("c1", "read_file"), arg("c1", R"({"pa)"), start("c2", "ls"), arg("c2", "{}"),
        arg("c1", R"(th":1})"), complete("c1"), complete("c2")},
       "",
       {call("c1", "read_file", R"({"path":1})"), call("c2", "ls", "{}")}});
  // Arguments that arrive before a name are held back until the name comes, then sent after the
  // start as one arg event holding both pieces.
  cases.push_back(
      {"arguments before the name follow the call's start; an empty name names nothing",
       ScriptedResponse::sse({piece(R"({"index":0,"id":"c","function":{"arguments":"{\"a\""}})"),
                              piece(R"({"index":0,"function":{"name":"","arguments":":"}})"),
                              piece(R"({"index":0,"function":{"name":"ls","arguments":"1}"}})")}),
       {start("c", "ls"), arg("c", R"({"a":)"), arg("c", "1}"), complete("c")},
       "",
       {call("c", "ls", R"({"a":1})")}});
  // c1 has arguments but never a name; "ghost" and the bare index 2 carry nothing. Only c0 is
  // started, completed and returned.
  cases.push_back(
      {"calls that never get a name are dropped: not returned, not completed",
       ScriptedResponse::sse({piece(R"({"index":1,"id":"c1","function":{"arguments":"{}"}})"),
                              piece(R"({"index":0,"id":"c0","function":{"name":"ls"}})"),
                              piece(R"({"id":"ghost"})"), piece(R"({"index":2})")}),
       {start("c0", "ls"), complete("c0")},
       "",
       {call("c0", "ls", "")}});
  // Both indices at or above 1024 are skipped outright, and so are their names.
  cases.push_back(
      {"an index of 1024 or more is skipped",
       ScriptedResponse::sse({piece(R"({"index":1024,"id":"big","function":{"name":"x"}})"),
                              piece(R"({"index":18446744073709551615,"function":{"name":"y"}})"),
                              piece(R"({"index":0,"id":"c","function":{"name":"ls"}})")}),
       {start("c", "ls"), complete("c")},
       "",
       {call("c", "ls", "")}});
  // Two choices in one chunk: their text is joined in order, and the tool call of the second
  // choice follows its token.
  cases.push_back(
      {"text and a tool call, several choices in one chunk",
       ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"A"}},{"delta":{"content":"B",)"
                              R"("tool_calls":[{"index":0,"id":"t","function":{"name":"ls",)"
                              R"("arguments":"1"}}]}}]})"}),
       {token("A"), token("B"), start("t", "ls"), arg("t", "1"), complete("t")},
       "AB",
       {call("t", "ls", "1")}});
  // Three chunks are skipped whole: one is not JSON, one has a negative index, and one repeats
  // "content". Their "x" text is never sent.
  cases.push_back({"a chunk that does not read is skipped, later ones count",
                   ScriptedResponse::sse(
                       {content("a"), "{not json",
                        R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":-1}]}}]})",
                        R"({"choices":[{"delta":{"content":"x","content":"y"}}]})", content("b")}),
                   {token("a"), token("b")},
                   "ab"});
  {
    // A line after the end marker in the same network piece, and more held back at a gate
    // that nobody opens: the call must end without them.
    auto response =
        ScriptedResponse::event_stream(data_line(content("a")) + "data: [DONE]\n\n" +
                                       data_line(content("b")) + data_line(content("c")));
    // The gate sits just past the "\n\n" ending b's line. The call must return on [DONE] without
    // waiting for the connection to close.
    response.gate_at(response.after(content("b")) + 2, "never");
    cases.push_back({"nothing after [DONE] is read", response, {token("a")}, "a"});
  }
  // The false argument leaves out [DONE]. The body's end still completes the pending call and
  // returns it.
  cases.push_back(
      {"a body that ends without [DONE] ends the answer",
       ScriptedResponse::sse(
           {content("a"), piece(R"({"index":0,"id":"c","function":{"name":"ls"}})")}, false),
       {token("a"), start("c", "ls"), complete("c")},
       "a",
       {call("c", "ls", "")}});
  // "data: b" has no line feed after it, so the body ends before the line does.
  cases.push_back(
      {"a last line without a line feed is dropped",
       ScriptedResponse::event_stream(data_line(content("a")) + "data: " + content("b")),
       {token("a")},
       "a"});
  return cases;
}

TEST(AiClientStream, EventsAndAnswers) {
  FakeModelService service;
  AiClient client(service.base_url(), "k", "m");
  for (auto& c : stream_cases()) {
    service.enqueue(c.response);
    RecordingChannel channel;
    if (!c.open_on_first_event.empty()) {
      // Releases the gate on the first event, only after the client has handled the line before
      // the cut.
      channel.on_event = [&, gate = c.open_on_first_event](std::size_t count) {
        if (count == 1) service.release(gate);
      };
    }
    auto answer = client.chat_completion_stream(kConversation, std::nullopt, channel);
    ASSERT_TRUE(answer) << c.why << ": " << answer.error().message;
    EXPECT_EQ(channel.events, c.events) << c.why;
    EXPECT_EQ(answer->text, c.text) << c.why;
    EXPECT_EQ(answer->tool_calls, c.tool_calls) << c.why;
  }
}

TEST(AiClientStream, Failures) {
  const std::string refusal = R"({"error":{"message":"Rate limit reached"}})";
  // A failing status with an event-stream body: the body is reported as text and produces no
  // events.
  auto refused_stream = ScriptedResponse::event_stream(data_line(content("a")));
  refused_stream.status = 503;
  auto dropped = ScriptedResponse::sse(
      {content("a"), piece(R"({"index":0,"id":"c","function":{"name":"ls"}})"), content("b")});
  // The drop falls 10 bytes past the blank line after the tool-call chunk, inside the next line.
  // Only the token and the start have gone out.
  dropped.drop_at(dropped.after(R"("ls"}}]}}]})") + 10);
  auto stalled = ScriptedResponse::sse({content("a"), content("b")});
  // Everything after the "a" line waits at a gate that never opens, so only the idle limit can end
  // the call.
  stalled.gate_at(stalled.after(content("a")) + 2, "never");
  // Status 200 and no end marker, as services send an error once the stream has begun. What
  // follows the error waits at a gate that nobody opens: reading must stop at the error.
  auto reported = ScriptedResponse::sse(
      {content("a"), piece(R"({"index":0,"id":"c","function":{"name":"ls"}})"), kServerError,
       content("b")},
      false);
  // The gate sits just past the blank line after the error's line.
  reported.gate_at(reported.after(kServerError) + 2, "never");
  struct Case {
    const char* why;
    ScriptedResponse response;
    std::string message;  // exact, or the start when it ends in "..."
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"refused: code, reason phrase, body exactly as received",
       ScriptedResponse::json(refusal, 429),
       "API error 429 Too Many Requests: " + refusal,
       {}},
      {"refused with an event stream body: the body is the text, no events",
       refused_stream,
       "API error 503 Service Unavailable: " + data_line(content("a")),
       {}},
      {"connection dropped mid-stream: events stay sent, no toolCallComplete",
       dropped,
       "Stream error: ...",
       {token("a"), start("c", "ls")}},
      {"connection dropped right after the headers",
       ScriptedResponse::sse({content("a")}).drop_at(0),
       "Stream error: ...",
       {}},
      {"nothing arrives for longer than the idle limit",
       stalled,
       "Stream error: Operation timed out after 300 milliseconds without receiving data",
       {token("a")}},
      {"the service's error after text and a tool call: its words, no toolCallComplete",
       reported,
       "API error: The server had an error while processing your request (server_error)",
       {token("a"), start("c", "ls")}},
      {"an error with a numeric code, announced by an event line",
       ScriptedResponse::event_stream(data_line(content("a")) +
                                      "event: error\ndata: " + kNumericCodeError + "\n\n"),
       "API error: Context size has been exceeded. (500)",
       {token("a")}},
      {"an error next to choices in one chunk: the error counts, the chunk's text does not",
       ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"error"}],)"
                              R"("error":{"message":"Upstream failed","code":"upstream_error",)"
                              R"("type":"server_error"}})"}),
       "API error: Upstream failed (upstream_error)",
       {}},
      {"a streamed request answered with a plain JSON error and status 200",
       ScriptedResponse::json(kNumericCodeError),
       "API error: Context size has been exceeded. (500)",
       {}},
      {"an error given as text, after [DONE] was never sent",
       ScriptedResponse::sse({R"({"error":"Model is overloaded"})"}, false),
       "API error: Model is overloaded",
       {}},
      {"no status line within the idle limit",
       ScriptedResponse::sse({}).gate_head("never-head"),
       "API request failed: Operation timed out after 300 milliseconds without receiving data",
       {}},
  };
  // Cases run in order against one service, each with a fresh RecordingChannel.
  FakeModelService service;
  // Only the cases that wait out the idle limit get the short one: on a loaded machine (a
  // sanitizer build beside other work) the others may take longer than 300 ms to arrive.
  AiClient impatient(service.base_url(), "k", "m", platform::HttpLimits{30s, 300ms});
  AiClient patient(service.base_url(), "k", "m", platform::HttpLimits{30s, 30s});
  for (const auto& c : cases) {
    service.enqueue(c.response);
    RecordingChannel channel;
    const AiClient& client =
        c.message.find("Operation timed out") != std::string::npos ? impatient : patient;
    auto answer = client.chat_completion_stream(kConversation, std::nullopt, channel);
    ASSERT_FALSE(answer) << c.why;
    if (c.message.ends_with("...")) {
      const auto prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_TRUE(answer.error().message.starts_with(prefix))
          << c.why << ": " << answer.error().message;
      EXPECT_GT(answer.error().message.size(), prefix.size()) << c.why;
    } else {
      EXPECT_EQ(answer.error().message, c.message) << c.why;
    }
    EXPECT_EQ(channel.events, c.events) << c.why;
  }
}

TEST(AiClientStream, ConnectionRefused) {
  // A port where connecting is refused. The test checks only that the message mentions connecting,
  // as "onnect", so either capitalisation matches.
  ClosedPort closed;
  AiClient client(closed.base_url(), "k", "m");
  RecordingChannel channel;
  auto answer = client.chat_completion_stream(kConversation, std::nullopt, channel);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("API request failed: ")) << answer.error().message;
  EXPECT_NE(answer.error().message.find("onnect"), std::string::npos) << answer.error().message;
  auto message = client.chat_completion(kConversation, std::nullopt);
  ASSERT_FALSE(message);
  EXPECT_TRUE(message.error().message.starts_with("API request failed: "));
  // A stream that never connected sent no events.
  EXPECT_TRUE(channel.events.empty());
}

TEST(AiClientStream, ConcurrentCallsOnOneClientKeepTheirOwnEvents) {
  FakeModelService service;
  auto first = ScriptedResponse::sse({content("one-a"), content("one-b")});
  // Each response stops after its first line until its own gate opens.
  first.gate_at(first.after(content("one-a")) + 2, "first");
  auto second = ScriptedResponse::sse({content("two-a"), content("two-b")});
  second.gate_at(second.after(content("two-a")) + 2, "second");
  service.enqueue(first);
  service.enqueue(second);
  const AiClient client(service.base_url(), "k", "m");

  RecordingChannel channel_one;
  RecordingChannel channel_two;
  auto call_one = std::async(std::launch::async, [&] {
    return client.chat_completion_stream(kConversation, std::nullopt, channel_one);
  });
  // The first call holds the first response before the second call starts, so both streams
  // are open at once when the gates open.
  ASSERT_TRUE(service.wait_until_gate_reached("first"));
  auto call_two = std::async(std::launch::async, [&] {
    return client.chat_completion_stream(kConversation, std::nullopt, channel_two);
  });
  ASSERT_TRUE(service.wait_until_gate_reached("second"));
  // The second is released first, so any mixing of the two streams' events would show in either
  // channel.
  service.release("second");
  service.release("first");

  auto one = call_one.get();
  auto two = call_two.get();
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(one->text, "one-aone-b");
  EXPECT_EQ(two->text, "two-atwo-b");
  EXPECT_EQ(channel_one.events, (std::vector{token("one-a"), token("one-b")}));
  EXPECT_EQ(channel_two.events, (std::vector{token("two-a"), token("two-b")}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Different ports: the second call opened its own connection while the first was still busy.
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
}

// A stop ends a request wherever it waits, since the gates below are never opened: a stream
// comes back cancelled with what it had streamed (a tool call begun is dropped, and nothing is
// completed); a complete answer fails as cancelled. After a stop nothing more is sent, and the
// client goes on serving other calls.
TEST(AiClientStream, AStopEndsTheRequestWhereverItWaits) {
  FakeModelService service;
  const std::string begun =
      piece(R"({"index":0,"id":"c1","function":{"name":"f","arguments":"{"}})");
  // The gate holds the body after the begun tool call, so "never" is never sent.
  auto mid_body = ScriptedResponse::sse({content("so far"), begun, content("never")});
  mid_body.gate_at(mid_body.after(begun) + 2, "mid-body");
  service.enqueue(mid_body);
  // The status line itself is held, so this stop comes before any headers.
  service.enqueue(ScriptedResponse::sse({content("never")}).gate_head("head"));
  // A complete (non-streamed) request held at its head.
  service.enqueue(ScriptedResponse::json("{}").gate_head("complete"));
  // Served after the stops, to show the client still answers.
  service.enqueue(ScriptedResponse::sse({content("after")}));
  const AiClient client(service.base_url(), "k", "m");
  const Error cancelled("Cancelled by the user", ErrorKind::cancelled);

  struct Case {
    std::string gate;
    std::vector<std::string> events;  // what the client has handled before the stop
  };
  const Case cases[] = {
      {"mid-body", {token("so far"), start("c1", "f"), arg("c1", "{")}},
      {"head", {}},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    std::promise<void> handled;
    RecordingChannel channel;
    channel.on_event = [&](std::size_t count) {
      // The promise is fulfilled once the client has sent every event this case expects before the
      // stop.
      if (count == c.events.size()) handled.set_value();
    };
    // No events are expected, so there is nothing to wait for.
    if (c.events.empty()) handled.set_value();
    auto call = std::async(std::launch::async, [&] {
      return client.chat_completion_stream(kConversation, std::nullopt, channel, stop.get_token());
    });
    ASSERT_TRUE(service.wait_until_gate_reached(c.gate));
    // The stop is requested only after the handled events, so the check below sees exactly them.
    handled.get_future().wait();
    stop.request_stop();
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().message;
    // The fields are text, tool calls and cancelled. The begun call is not returned, and the text
    // is "so far" only in the mid-body case.
    EXPECT_EQ(*result, (StreamResult{c.events.empty() ? "" : "so far", {}, true})) << c.gate;
    EXPECT_EQ(channel.events, c.events) << c.gate;
  }

  std::stop_source stop;
  auto complete_call = std::async(std::launch::async, [&] {
    return client.chat_completion(kConversation, std::nullopt, stop.get_token());
  });
  ASSERT_TRUE(service.wait_until_gate_reached("complete"));
  stop.request_stop();
  EXPECT_EQ(complete_call.get().error(), cancelled);

  // The stop is still requested, so both calls end as cancelled without sending anything, as the
  // count of three requests shows.
  RecordingChannel none;
  EXPECT_EQ(client.chat_completion_stream(kConversation, std::nullopt, none, stop.get_token()),
            (StreamResult{"", {}, true}));
  EXPECT_EQ(client.chat_completion(kConversation, std::nullopt, stop.get_token()).error(),
            cancelled);
  EXPECT_EQ(service.requests().size(), 3u);
  // The fourth queued response, served by the same client after all the stops.
  auto after = client.chat_completion_stream(kConversation, std::nullopt, none);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->text, "after");
}

TEST(AiClientStream, ACallWithoutANameIsDroppedWithAWarning) {
  FakeModelService service;
  service.enqueue(ScriptedResponse::sse(
      {piece(R"({"index":1,"id":"c1","function":{"name":"ls","arguments":"{}"}})"),
       piece(R"({"index":0,"id":"nameless","function":{"arguments":"{\"secret\":1}"}})")}));
  AiClient client(service.base_url(), "k", "m");
  RecordingChannel channel;
  // "%l %v" logs each record as its level then its message.
  test::LogCapture log("%l %v");
  auto answer = client.chat_completion_stream(kConversation, std::nullopt, channel);
  ASSERT_TRUE(answer) << answer.error().message;
  // The nameless call at index 0 is dropped, and c1 alone is returned.
  EXPECT_EQ(answer->tool_calls, std::vector{call("c1", "ls", "{}")});
  EXPECT_EQ(channel.events, (std::vector{start("c1", "ls"), arg("c1", "{}"), complete("c1")}));
  // The warning names the id and the size of the arguments, 12 bytes for {"secret":1}, but never
  // their text.
  EXPECT_EQ(log.text(),
            "warning Dropped a tool call without a name from the model's answer (id \"nameless\", "
            "12 bytes of arguments)\n");
}

// ---- the key stays secret ----

TEST(AiClientLogging, TheClientLogsNothingAndNeverTheKey) {
  const std::string key = "sk-secret-0123456789";
  test::LogCapture log;
  std::vector<std::string> errors;
  {
    FakeModelService service;
    service.enqueue(ScriptedResponse::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
    // This stream succeeds: its "{bad" chunk is skipped.
    service.enqueue(ScriptedResponse::sse({content("a"), "{bad"}));
    // A 401 and a stream dropped after 3 bytes are the two failing stream calls in the loop below.
    service.enqueue(ScriptedResponse::json("no", 401));
    service.enqueue(ScriptedResponse::sse({content("a")}).drop_at(3));
    AiClient client(service.base_url(), key, "m");
    RecordingChannel channel;
    EXPECT_TRUE(client.chat_completion(kConversation, std::nullopt));
    EXPECT_TRUE(client.chat_completion_stream(kConversation, std::nullopt, channel));
    for (int i = 0; i < 2; ++i) {
      auto failed = client.chat_completion_stream(kConversation, std::nullopt, channel);
      if (!failed) errors.push_back(failed.error().message);
    }
    ClosedPort closed;
    AiClient refused(closed.base_url(), key, "m");
    auto failed = refused.chat_completion(kConversation, std::nullopt);
    if (!failed) errors.push_back(failed.error().message);
  }
  // The 401, the dropped stream and the refused connection: three error texts, none holding the
  // key.
  EXPECT_EQ(errors.size(), 3u);
  for (const auto& error : errors) EXPECT_EQ(error.find(key), std::string::npos) << error;
  EXPECT_EQ(log.text().find(key), std::string::npos);
  // Beyond keeping the key out, the client logs nothing at all on these paths.
  EXPECT_EQ(log.text(), "");
}

// ---- limits on what the service sends ----

constexpr std::size_t kLineLimit = std::size_t{16} << 20;
constexpr std::size_t kBodyLimit = std::size_t{64} << 20;

// A complete answer whose JSON text is exactly `bytes` long.
std::string answer_of_size(std::size_t bytes) {
  const std::string head = R"({"choices":[{"message":{"role":"assistant","content":")";
  const std::string tail = R"("}}]})";
  // The x padding fills the gap between head and tail, so the JSON text has exactly `bytes` bytes.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Counts events rather than keeping them: a case here sends 64 MiB of text.
class CountingChannel : public EventChannel {
 public:
  bool send(const StreamEvent& event) override {
    if (const auto* token = std::get_if<event::Token>(&event)) {
      ++tokens;
      token_bytes += token->text.size();
    }
    return true;
  }
  std::size_t tokens = 0;
  std::size_t token_bytes = 0;
};

// Each limit holds at its exact size, and past it the call fails with its own text as soon as
// the limit is passed: the rest of each oversized body waits at a gate that opens only after the
// call has ended, so a client that went on reading would fail with a time-out instead.
TEST(AiClientLimits, LinesAnswersAndErrorBodiesStopAtTheirLimits) {
  FakeModelService service;
  // Both limits are long, so every failure below comes from a size limit, never a time-out.
  AiClient client(service.base_url(), "k", "m", platform::HttpLimits{30s, 30s});
  // The rest of an oversized body waits at its case's gate, opened once the case is over (so
  // that the service lets go of the body).
  const auto held = [](ScriptedResponse response, std::size_t position, const char* gate) {
    response.gate_at(position, gate);
    return response;
  };

  // A complete answer of exactly 64 MiB is read; one byte more is refused.
  service.enqueue(ScriptedResponse::json(answer_of_size(kBodyLimit)));
  auto largest = client.chat_completion(kConversation, std::nullopt);
  ASSERT_TRUE(largest) << largest.error().message;
  // The content falls short of 64 MiB only by the JSON around it.
  EXPECT_GT(largest->content.value_or("").size(), kBodyLimit - 100);

  // Each response is made when its case runs: together they would hold hundreds of MiB.
  struct Case {
    const char* why;
    std::function<ScriptedResponse()> response;  // held at `gate`
    const char* gate;
    bool streamed;
    std::string message;
  };
  // 64 MiB plus 1024 bytes of 'e', held from 64 MiB plus 512 on. The client must fail at 64 MiB
  // plus one, before it reaches the gate.
  const auto refusal = [held](int status, const char* gate) {
    return [held, status, gate] {
      return held(ScriptedResponse::text(status, std::string(kBodyLimit + 1024, 'e')),
                  kBodyLimit + 512, gate);
    };
  };
  const Case cases[] = {
      {"a complete answer past 64 MiB",
       [held] {
         // Trailing spaces keep the JSON valid, so only the size can make it fail.
         return held(ScriptedResponse::json(answer_of_size(kBodyLimit) + std::string(1024, ' ')),
                     kBodyLimit + 512, "answer");
       },
       "answer", false, "Failed to parse response: the answer is larger than 64 MiB"},
      {"a refusal's body past 64 MiB", refusal(500, "refusal"), "refusal", false,
       "API error 500 Internal Server Error: the error body is larger than 64 MiB"},
      {"a streamed request's refusal past 64 MiB", refusal(503, "streamed refusal"),
       "streamed refusal", true,
       "API error 503 Service Unavailable: the error body is larger than 64 MiB"},
      {"a stream line that passes 16 MiB without a line feed",
       [held] {
         // A line of "data: " and 16 MiB of x with no line feed. The gate holds nothing but the
         // body's end.
         const std::string body = data_line(content("a")) + "data: " + std::string(kLineLimit, 'x');
         return held(ScriptedResponse::event_stream(body), body.size(), "line");
       },
       "line", true, "Stream error: a line of the stream is longer than 16 MiB"},
      {"a streamed answer past 64 MiB, in lines of 1 MiB",
       [held] {
         std::string body;
         // 65 lines of 1 MiB of text each. The 64 that fit go out as tokens before the 65th passes
         // the limit.
         for (int i = 0; i <= 64; ++i) body += data_line(content(std::string(1 << 20, 'y')));
         return held(ScriptedResponse::event_stream(body), body.size(), "stream");
       },
       "stream", true, "Stream error: the answer is longer than 64 MiB"},
  };
  // The failure's text; "" when the call succeeded.
  const auto failure = [&](const Case& c, EventChannel& channel) -> std::string {
    if (c.streamed) {
      auto answer = client.chat_completion_stream(kConversation, std::nullopt, channel);
      return answer ? "" : answer.error().message;
    }
    auto message = client.chat_completion(kConversation, std::nullopt);
    return message ? "" : message.error().message;
  };
  for (const auto& c : cases) {
    // Built only now, so at most one large response is held at a time.
    service.enqueue(c.response());
    CountingChannel channel;
    EXPECT_EQ(failure(c, channel), c.message) << c.why;
    // Opened after the call has failed, so the service can finish and drop the held body.
    service.release(c.gate);
    if (std::string_view(c.why).find("in lines") != std::string_view::npos) {
      EXPECT_EQ(channel.token_bytes, kBodyLimit) << c.why;  // the text went out up to the limit
    }
  }

  // A line of exactly 16 MiB is read (and skipped: it holds no chunk).
  service.enqueue(ScriptedResponse::event_stream("data: " + std::string(kLineLimit - 6, 'x') +
                                                 "\n" + data_line(content("b")) +
                                                 data_line("[DONE]")));
  CountingChannel channel;
  auto answer = client.chat_completion_stream(kConversation, std::nullopt, channel);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text, "b");
}

}  // namespace
}  // namespace pavonix::ai
