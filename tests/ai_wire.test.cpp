/*
 * Tests the JSON records exchanged with the chat model service and the stored form of tool calls.
 * Writing tests compare the compact text of `to_json` against exact strings, so both key order and
 * the presence of each key matter. Reading tests check the values on success, and on refusal they
 * check that the error message contains an expected fragment. Reading is strict about missing
 * fields, duplicate keys, wrong types and trailing text, and it skips keys it does not list. An
 * "error" member is read leniently in both complete responses and streamed chunks, and
 * `error_text` turns it into one line.
 */
#include <gtest/gtest.h>

#include "ai/wire.hpp"

namespace pavonix::ai {
namespace {

// Builds a ToolCall whose type is always "function", so each case spells only id, name and
// arguments; the arguments stay JSON text held in a string, not a parsed value.
ToolCall call(std::string id, std::string name, std::string arguments) {
  return ToolCall{std::move(id), "function", FunctionCall{std::move(name), std::move(arguments)}};
}

// Keys come out sorted ascending: content, role, tool_calls, tool_call_id. An absent tool_calls or
// tool_call_id drops its key, while absent content is written as null. An empty tool_calls list is
// still written, as [].
TEST(AiRecordsWrite, MessagesCarryOnlyTheirKeysInAscendingOrder) {
  struct Case {
    const char* why;
    ChatMessage message;
    const char* json;
  };
  const Case cases[] = {
      {"system: exactly role and content", ChatMessage::system("Be brief."),
       R"({"content":"Be brief.","role":"system"})"},
      {"user: exactly role and content", ChatMessage::user("hi"),
       R"({"content":"hi","role":"user"})"},
      {"assistant answer", ChatMessage::assistant(""), R"({"content":"","role":"assistant"})"},
      {"tool request without text: content null, no tool_call_id",
       ChatMessage{"assistant", std::nullopt, std::vector{call("c1", "ls", R"({"p":"."})")}, {}},
       R"({"content":null,"role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"p\":\".\"}","name":"ls"},"id":"c1","type":"function"}]})"},
      {"tool request with text and an empty list",
       ChatMessage{"assistant", "Looking.", std::vector<ToolCall>{}, {}},
       R"({"content":"Looking.","role":"assistant","tool_calls":[]})"},
      {"tool result: no tool_calls", ChatMessage{"tool", "ok", std::nullopt, "c1"},
       R"({"content":"ok","role":"tool","tool_call_id":"c1"})"},
  };
  for (const auto& c : cases) {
    // The why text is added to the failure output so that a failing case names itself among the
    // six.
    EXPECT_EQ(platform::to_compact(to_json(c.message)), c.json) << c.why;
  }
}

// Parameters are any Json value and pass through unchecked. Null, an object and even an array come
// out as given, nested under function with their own keys sorted.
TEST(AiRecordsWrite, ToolDefParametersAreWrittenAsHeld) {
  struct Case {
    Json parameters;
    const char* json;
  };
  const Case cases[] = {
      {Json(nullptr),
       R"({"function":{"description":"d","name":"t","parameters":null},"type":"function"})"},
      {Json{{"type", "object"}, {"properties", Json::object()}},
       R"({"function":{"description":"d","name":"t","parameters":)"
       R"({"properties":{},"type":"object"}},"type":"function"})"},
      {Json::array({1, "x"}),
       R"({"function":{"description":"d","name":"t","parameters":[1,"x"]},"type":"function"})"},
  };
  for (const auto& c : cases) {
    // The name, description and type are fixed so that only the parameters differ between cases.
    ToolDef def{"function", FunctionDef{"t", "d", c.parameters}};
    EXPECT_EQ(platform::to_compact(to_json(def)), c.json);
  }
}

// The stored form is not sorted: members follow id, type, function, and within function name
// before arguments. The cases cover a space in a path, all-empty strings, a quote, a non-ASCII
// name and a newline that must be escaped, and each must read back equal.
TEST(AiRecordsStored, ToolCallsHaveFixedMemberOrderAndRoundTrip) {
  const std::vector<ToolCall> calls = {
      call("call_1", "read_file", R"({"path":"/tmp/a b"})"),
      call("", "", ""),  // empty texts stay empty texts
      call("c\"3", "név", "{\n}"),
  };
  const std::string text = tool_calls_to_stored_json(calls);
  EXPECT_EQ(text,
            R"([{"id":"call_1","type":"function","function":{"name":"read_file",)"
            R"("arguments":"{\"path\":\"/tmp/a b\"}"}},)"
            R"({"id":"","type":"function","function":{"name":"","arguments":""}},)"
            R"({"id":"c\"3","type":"function","function":{"name":"név","arguments":"{\n}"}}])");
  // The result carries an error message on failure, streamed here so a failed round trip shows
  // why.
  auto back = read_tool_calls(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, calls);

  // An empty list writes as [] and reads back as a successful, empty result rather than an error.
  EXPECT_EQ(tool_calls_to_stored_json({}), "[]");
  auto empty = read_tool_calls("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// From the fragments, stored reading needs a top-level sequence and requires type, function and
// arguments. It wants strings, not null or objects, refuses duplicate keys, and refuses a second
// top-level value.
TEST(AiRecordsStored, MalformedStoredToolCallsAreRefused) {
  struct Case {
    const char* text;
    const char* message;  // expected part of the error
  };
  const Case cases[] = {
      {R"({"id":"a"})", "expected a sequence"},
      {R"([{"id":"a","function":{"name":"n","arguments":"{}"}}])", "missing field `type`"},
      {R"([{"id":"a","type":"function"}])", "missing field `function`"},
      {R"([{"id":"a","type":"function","function":{"name":"n"}}])", "missing field `arguments`"},
      {R"([{"id":null,"type":"function","function":{"name":"n","arguments":""}}])",
       "invalid type: null, expected a string"},
      {R"([{"id":"a","id":"b","type":"function","function":{"name":"n","arguments":""}}])",
       "duplicate field `id`"},
      {R"([{"id":"a","type":"function","function":{"name":"n","arguments":{}}}])",
       "invalid type: map, expected a string"},
      {R"([] [])", "syntax error"},
  };
  for (const auto& c : cases) {
    auto calls = read_tool_calls(c.text);
    ASSERT_FALSE(calls) << c.text;
    // Only a fragment is looked for, so wording around it may change without breaking the test.
    EXPECT_NE(calls.error().message.find(c.message), std::string::npos)
        << c.text << " -> " << calls.error().message;
  }
}

// Unlisted keys such as id, object, usage, index, finish_reason and refusal are skipped at every
// level. The second choice has only content, which shows that role and tool_calls are optional.
TEST(AiRecordsRead, CompleteResponseIgnoresUnlistedKeys) {
  auto response = read_chat_completion_response(R"( {
    "id": "chatcmpl-1", "object": "chat.completion", "usage": {"total_tokens": 9},
    "choices": [
      {"index": 0, "finish_reason": "tool_calls",
       "message": {"role": "assistant", "content": null, "refusal": null,
                   "tool_calls": [{"id": "c1", "type": "function",
                                   "function": {"name": "ls", "arguments": "{}"}}]}},
      {"message": {"content": "second"}}
    ]} )");
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_EQ(response->choices.size(), 2u);
  const auto& first = response->choices[0].message;
  // A null content reads as an empty optional, not as an empty string.
  EXPECT_FALSE(first.content);
  ASSERT_TRUE(first.tool_calls);
  EXPECT_EQ(*first.tool_calls, std::vector{call("c1", "ls", "{}")});
  EXPECT_EQ(response->choices[1].message.content, "second");
  // A missing tool_calls key leaves the optional empty, just as null does in the rules test.
  EXPECT_FALSE(response->choices[1].message.tool_calls);
}

// An empty choices list reads, and so does a null tool_calls, but a null choices is refused, so
// choices is required and must be a list. A bad tool-call piece fails the whole response. Trailing
// text, a top-level array and empty input are refused too.
TEST(AiRecordsRead, CompleteResponseRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* message;  // expected part of the error when refused
  };
  const Case cases[] = {
      {R"({"choices":[]})", true, ""},
      {R"({"choices":[{"message":{"content":"a","tool_calls":null}}]})", true, ""},
      {R"({"id":"x"})", false, "missing field `choices`"},
      {R"({"choices":null})", false, "invalid type: null, expected a sequence"},
      {R"({"choices":[{}]})", false, "missing field `message`"},
      {R"({"choices":[{"message":{"content":5}}]})", false, "invalid type: integer `5`"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false,
       "duplicate field `content`"},
      {R"({"choices":[],"choices":[]})", false, "duplicate field `choices`"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})", false, "missing field"},
      {R"({"choices":[]} trailing)", false, "syntax error"},
      {R"([])", false, "expected struct ChatCompletionResponse"},
      {"", false, "syntax error"},
  };
  for (const auto& c : cases) {
    auto response = read_chat_completion_response(c.text);
    EXPECT_EQ(response.has_value(), c.ok) << c.text;
    // The fragment is checked only when a refusal was both expected and got; a wrong success is
    // already reported above and has no error to read.
    if (!c.ok && !response) {
      EXPECT_NE(response.error().message.find(c.message), std::string::npos)
          << c.text << " -> " << response.error().message;
    }
  }
}

// Stream chunks use delta in place of message. Content, tool_calls, and each piece's index, id and
// function are all optional and may be null.
TEST(AiRecordsRead, StreamChunksThatRead) {
  // No choices: reads and carries nothing.
  auto empty = read_stream_chunk(R"({"choices":[]})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->choices.empty());

  // Text, null optionals and unlisted keys ("role", a tool call's "type", "usage").
  auto text = read_stream_chunk(
      R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":"Hé"},)"
      R"("finish_reason":null},{"delta":{"content":null,"tool_calls":null}}],"usage":null})");
  ASSERT_TRUE(text) << text.error().message;
  ASSERT_EQ(text->choices.size(), 2u);
  EXPECT_EQ(text->choices[0].delta.content, "Hé");
  EXPECT_FALSE(text->choices[0].delta.tool_calls);
  EXPECT_FALSE(text->choices[1].delta.content);
  EXPECT_FALSE(text->choices[1].delta.tool_calls);

  // An empty piece of text is still text.
  auto blank = read_stream_chunk(R"({"choices":[{"delta":{"content":""}}]})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->choices[0].delta.content, "");

  // Tool-call pieces: the first with id and name, the next with only an arguments fragment.
  auto pieces = read_stream_chunk(
      R"({"choices":[{"delta":{"tool_calls":[)"
      R"({"index":0,"id":"c1","type":"function","function":{"name":"ls","arguments":""}},)"
      R"({"index":0,"function":{"arguments":"{\"p\""}},)"
      R"({"index":3,"id":null,"function":null}]}}]})");
  ASSERT_TRUE(pieces) << pieces.error().message;
  // Three pieces come back as three entries, not merged by their shared index 0. The second piece
  // has no name, which reads as an empty optional, while its arguments fragment is kept as given.
  const auto& list = *pieces->choices[0].delta.tool_calls;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].id, "c1");
  ASSERT_TRUE(list[0].function);
  EXPECT_EQ(list[0].function->name, "ls");
  EXPECT_EQ(list[0].function->arguments, "");
  EXPECT_FALSE(list[1].id);
  ASSERT_TRUE(list[1].function);
  EXPECT_FALSE(list[1].function->name);
  EXPECT_EQ(list[1].function->arguments, R"({"p")");
  // Index 3 reads although no pieces numbered 1 or 2 came before it, and a null id or function
  // becomes an empty optional.
  EXPECT_EQ(list[2].index, 3u);
  EXPECT_FALSE(list[2].id);
  EXPECT_FALSE(list[2].function);

  // A piece without index reads, and so does the text next to it.
  auto unnumbered = read_stream_chunk(
      R"({"choices":[{"delta":{"content":"hi","tool_calls":[{"id":"c","function":{"name":"ls"}}]}}]})");
  ASSERT_TRUE(unnumbered) << unnumbered.error().message;
  EXPECT_EQ(unnumbered->choices[0].delta.content, "hi");
  const auto& whole = (*unnumbered->choices[0].delta.tool_calls)[0];
  // An absent index is an empty optional, not zero.
  EXPECT_FALSE(whole.index);
  EXPECT_EQ(whole.id, "c");
  EXPECT_EQ(whole.function->name, "ls");
}

// The index must be a JSON integer that fits in 64 unsigned bits. 18446744073709551615 reads and
// one more is refused. Negatives, any fraction or exponent, even 1.0 and -0.0, a quoted number and
// true are all refused. Null reads as no index.
TEST(AiRecordsRead, StreamIndexAcceptsOnlyUnsigned64BitIntegers) {
  struct Case {
    const char* index;
    bool ok;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},  // one past the largest
      {"-1", false, 0},
      {"-0.0", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},  // written as a fraction
      {"1e2", false, 0},
      {"\"0\"", false, 0},
      {"null", true, std::nullopt},  // optional: null is no index
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    // Each case's text is spliced in as the index of a single tool-call piece, e.g. "7" gives an
    // index of 7 in the first piece of the first choice.
    const std::string text =
        std::string(R"({"choices":[{"delta":{"tool_calls":[{"index":)") + c.index + "}]}}]}";
    auto chunk = read_stream_chunk(text);
    ASSERT_EQ(chunk.has_value(), c.ok) << text;
    if (c.ok) {
      // The value is compared as an optional, so the null case checks that index is empty rather
      // than zero.
      EXPECT_EQ((*chunk->choices[0].delta.tool_calls)[0].index, c.value) << c.index;
    }
  }
}

// Delta is required and may not be null. A duplicate of any key is refused, wrong types name the
// expected kind, and a second value or a line that is not JSON fails as syntax.
TEST(AiRecordsRead, StreamChunksThatFail) {
  struct Case {
    const char* why;
    const char* text;
    const char* message;  // expected part of the error
  };
  const Case cases[] = {
      {"no choices key", R"({"id":"x"})", "missing field `choices`"},
      {"choice without delta", R"({"choices":[{"index":0}]})", "missing field `delta`"},
      {"choice with null delta", R"({"choices":[{"delta":null}]})", "invalid type: null"},
      {"duplicate index", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1}]}}]})",
       "duplicate field `index`"},
      {"duplicate content", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
       "duplicate field `content`"},
      {"content of the wrong type", R"({"choices":[{"delta":{"content":["a"]}}]})",
       "expected a string"},
      {"arguments of the wrong type",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})",
       "expected a string"},
      {"tool_calls not a list", R"({"choices":[{"delta":{"tool_calls":{}}}]})",
       "expected a sequence"},
      {"text after the value", R"({"choices":[]}{"choices":[]})", "syntax error"},
      {"not JSON", "[DONE]", "syntax error"},
  };
  for (const auto& c : cases) {
    auto chunk = read_stream_chunk(c.text);
    ASSERT_FALSE(chunk) << c.why;
    EXPECT_NE(chunk.error().message.find(c.message), std::string::npos)
        << c.why << " -> " << chunk.error().message;
  }
  // Surrounding white space is allowed.
  EXPECT_TRUE(read_stream_chunk(" \r\n{\"choices\":[]}\t "));
}

// An "error" member, in a streamed chunk or in a complete response: read leniently, since the
// service's words are what the user needs; with one, "choices" is not looked at.
TEST(AiRecordsRead, ServiceErrorsAndTheirText) {
  struct Case {
    const char* why;
    const char* error;    // the "error" member's value
    const char* choices;  // the "choices" member's value, or null to leave it out
    const char* text;     // error_text of what was read; "" when it reads as no error
  };
  // The cases set the order for the bracketed part: a non-empty text code first, else a numeric
  // code as its number, else the type. The message comes first, and without one the error value's
  // compact JSON is shown. Null, false, an empty object and an empty text all count as no error.
  const Case cases[] = {
      {"the OpenAI service: code null, so the type",
       R"({"message":"Boom","type":"server_error",)"
       R"("param":null,"code":null})",
       nullptr, "API error: Boom (server_error)"},
      {"llama.cpp's server: a numeric code as its number",
       R"({"code":500,"message":"Boom","type":"server_error"})", nullptr, "API error: Boom (500)"},
      {"a text code wins over the type", R"({"message":"Boom","code":"rate_limit","type":"t"})",
       nullptr, "API error: Boom (rate_limit)"},
      {"a message alone", R"({"message":"Boom"})", nullptr, "API error: Boom"},
      {"an empty code counts as none", R"({"message":"Boom","code":"","type":"t"})", nullptr,
       "API error: Boom (t)"},
      {"no message: the error value itself", R"({"code":429})", nullptr,
       R"(API error: {"code":429} (429))"},
      {"an error given as text", R"("Model is overloaded")", nullptr,
       "API error: Model is overloaded"},
      {"next to choices that do not even read", R"({"message":"Boom"})", "5", "API error: Boom"},
      {"null is no error", "null", "[]", ""},
      {"an empty object is no error", "{}", "[]", ""},
      {"an empty text is no error", R"("")", "[]", ""},
      {"false is no error", "false", "[]", ""},
  };
  for (const auto& c : cases) {
    // The body is {"error":<error>,"choices":<choices>}, with choices left out when null; e.g. the
    // last case gives {"error":false,"choices":[]}.
    std::string body = std::string(R"({"error":)") + c.error;
    if (c.choices) body += std::string(R"(,"choices":)") + c.choices;
    body += "}";
    auto chunk = read_stream_chunk(body);
    auto response = read_chat_completion_response(body);
    // Both readers must succeed even where choices is 5, since with an error present choices is
    // not read.
    ASSERT_TRUE(chunk) << c.why << ": " << chunk.error().message;
    ASSERT_TRUE(response) << c.why << ": " << response.error().message;
    // Both readers must hold the same error value, compared as a whole.
    EXPECT_EQ(chunk->error, response->error) << c.why;
    // Cases without an error expect an empty text, so error_text is called only when an error was
    // read.
    EXPECT_EQ(chunk->error ? error_text(*chunk->error) : "", c.text) << c.why;
    if (chunk->error) {
      // With an error, choices comes back empty whatever the body held.
      EXPECT_TRUE(chunk->choices.empty()) << c.why;
      EXPECT_TRUE(response->choices.empty()) << c.why;
    }
  }
  // Two "error" members are refused like any duplicate.
  const char* twice = R"({"error":{"message":"a"},"error":{"message":"b"},"choices":[]})";
  // The leniency covers only the error's value; a duplicate "error" key is still refused by both
  // readers.
  EXPECT_FALSE(read_stream_chunk(twice));
  EXPECT_FALSE(read_chat_completion_response(twice));
}

}  // namespace
}  // namespace pavonix::ai
