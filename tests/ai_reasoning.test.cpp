// The model's reasoning and its usage reports: read from both member names and from a think
// block at the start of the content, streamed as their own events, and asked for only when the
// user wants it. Against the fake model service over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/client.hpp"
#include "ai/think_block.hpp"
#include "support/fake_model_service.hpp"

namespace pavonix::ai {
namespace {

using test::FakeModelService;
using test::ScriptedResponse;

// The one user message sent as the conversation in every streamed and complete request below.
const std::vector<ChatMessage> kConversation = {ChatMessage::user("Hi")};

// Serialises the text as a JSON string, so quotes, newlines and backslashes inside it come out
// escaped and the chunk stays valid JSON.
std::string quoted(std::string_view text) {
  return platform::to_compact(Json(std::string(text)));
}
// Wraps the members in a one-choice streaming chunk: delta(R"("x":1)") gives
// {"choices":[{"delta":{"x":1}}]}.
std::string delta(std::string_view members) {
  return R"({"choices":[{"delta":{)" + std::string(members) + "}}]}";
}
// A chunk carrying only answer text: content("Hi") gives {"choices":[{"delta":{"content":"Hi"}}]}.
std::string content(std::string_view text) {
  return delta(R"("content":)" + quoted(text));
}

// The events of one streamed answer, with the pieces of each kind joined, in the order the
// kinds first came ("reasoning", "token", ...) and the result.
struct Streamed {
  // Consecutive events with the same tag add one entry, so two reasoning events then a token give
  // {"reasoning", "token"}.
  std::vector<std::string> kinds;
  std::string reasoning;
  std::string text;
  std::vector<std::string> other;  // every other event as its JSON text
  // A default StreamResult when the call failed, since stream() falls back with value_or.
  StreamResult result;
};

// Collects what the client sends during one stream; stream() copies its fields into a Streamed.
class Recorder : public EventChannel {
 public:
  // Returns true for every event; only reasoning and token pieces are joined as text, and all
  // other kinds are kept as serialised JSON for exact comparison.
  bool send(const StreamEvent& event) override {
    const auto tag = std::string(tag_of(event));
    if (kinds.empty() || kinds.back() != tag) kinds.push_back(tag);
    if (const auto* r = std::get_if<event::Reasoning>(&event)) {
      reasoning += r->text;
    } else if (const auto* t = std::get_if<event::Token>(&event)) {
      text += t->text;
    } else {
      other.push_back(to_json_text(event));
    }
    return true;
  }
  std::vector<std::string> kinds;
  std::string reasoning, text;
  std::vector<std::string> other;
};

// Each call queues one scripted response and builds a new client against the same service, so
// several calls may share a service while each gets its own Recorder.
Streamed stream(FakeModelService& service, ScriptedResponse response, ClientOptions options = {}) {
  service.enqueue(std::move(response));
  const AiClient client(service.base_url(), "k", "m", options);
  Recorder channel;
  auto result = client.chat_completion_stream(kConversation, std::nullopt, channel);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(result) << result.error().message;
  // Kinds in a row of the same tag count once: "reasoning, token" is reasoning then text.
  return Streamed{channel.kinds, channel.reasoning, channel.text, channel.other,
                  result.value_or(StreamResult{})};
}

// ---- think blocks, piece by piece ----

// Every way of cutting the content in three pieces gives what the whole content gives.
TEST(ThinkBlock, PiecesSplitAsTheWholeDoes) {
  struct Case {
    const char* why;
    std::string content;
    // An empty optional means no block is recognised and the whole content is text.
    std::optional<ThinkSplit> expected;
  };
  const Case cases[] = {
      {"a block at the start; white space after it is dropped",
       "<think>Plan: greet.</think>\n\nHello!", ThinkSplit{"Plan: greet.", "Hello!"}},
      {"white space before the block", "\n <think>x</think>y", ThinkSplit{"x", "y"}},
      {"characters of several bytes on both sides", "<think>héllo 世界</think>wörld 🙂",
       ThinkSplit{"héllo 世界", "wörld 🙂"}},
      {"a block that never ends is reasoning to the end", "<think>still thinking <",
       ThinkSplit{"still thinking <", ""}},
      {"a close tag's start inside the block is reasoning", "<think>a </thin b</think>c",
       ThinkSplit{"a </thin b", "c"}},
      {"the tag later in the text is text", "Hi <think>no</think>", std::nullopt},
      {"a near tag is text", "<thinking>no</thinking>", std::nullopt},
      {"the tag's start alone is text", "<thi", std::nullopt},
      {"only white space", " \n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole-string splitter is checked first; the piecewise splitter must then match it.
    EXPECT_EQ(split_think_block(c.content).has_value(), c.expected.has_value()) << c.why;
    if (auto whole = split_think_block(c.content); whole && c.expected) {
      EXPECT_EQ(whole->reasoning, c.expected->reasoning) << c.why;
      EXPECT_EQ(whole->text, c.expected->text) << c.why;
    }
    // With no block, the wanted result is no reasoning and all of the content as text.
    const ThinkSplit wanted = c.expected.value_or(ThinkSplit{"", c.content});
    const std::size_t n = c.content.size();
    // Pieces given as views, and handed over whole (the splitter may keep their storage).
    for (bool handed_over : {false, true}) {
      // Every pair of cut points with i <= j, empty pieces included; content of n bytes gives
      // (n+1)(n+2)/2 cuts, e.g. 15 for n = 4, each tried in both modes.
      for (std::size_t i = 0; i <= n; ++i) {
        for (std::size_t j = i; j <= n; ++j) {
          // A new splitter for each cut, since it carries state from one feed to the next.
          ThinkSplitter splitter;
          ThinkSplit got;
          // substr returns owned strings, so piece can be moved into the rvalue overload or viewed
          // for the string_view one.
          for (auto piece :
               {c.content.substr(0, i), c.content.substr(i, j - i), c.content.substr(j)}) {
            auto out = handed_over ? splitter.feed(std::move(piece))
                                   : splitter.feed(std::string_view(piece));
            got.reasoning += out.reasoning;
            got.text += out.text;
          }
          // Whatever the splitter still holds must come out of finish, or cases such as the
          // unended block or the lone "<thi" would lose bytes.
          auto out = splitter.finish();
          got.reasoning += out.reasoning;
          got.text += out.text;
          // ASSERT stops at the first failing cut instead of reporting the same fault for every
          // later one.
          ASSERT_EQ(got.reasoning, wanted.reasoning) << c.why << " cut at " << i << ", " << j;
          ASSERT_EQ(got.text, wanted.text) << c.why << " cut at " << i << ", " << j;
        }
      }
    }
  }
}

// ---- streamed reasoning ----

TEST(StreamedReasoning, BothMemberNamesAndThinkBlocksBecomeReasoningEvents) {
  struct Case {
    const char* why;
    std::vector<std::string> chunks;
    // The expected tag order after runs of one tag are collapsed.
    std::vector<std::string> kinds;
    std::string reasoning;
    std::string text;
  };
  const Case cases[] = {
      {"reasoning_content, then the answer",
       {delta(R"("role":"assistant","content":null,"reasoning_content":"Let me ")"),
        delta(R"("reasoning_content":"think: é")"), content("Answer é")},
       {"reasoning", "token"},
       "Let me think: é",
       "Answer é"},
      {"the other name: reasoning",
       {delta(R"("reasoning":"Hmm.")"), delta(R"("reasoning":null,"content":"Ok")")},
       {"reasoning", "token"},
       "Hmm.",
       "Ok"},
      {"both names with the same text count once",
       {delta(R"("reasoning_content":"Once.","reasoning":"Once.")"), content("Done")},
       {"reasoning", "token"},
       "Once.",
       "Done"},
      {"a reasoning member that is no text is skipped, not the chunk",
       {delta(R"("reasoning":{"effort":"low"},"content":"Kept")")},
       {"token"},
       "",
       "Kept"},
      {"a think block cut across chunks, mid-tag and mid-character",
       {content("<th"), content("ink>Wéi"), content("gh 世"), content("界 it</th"),
        content("ink>\n\n"), content("Weighed 🙂")},
       {"reasoning", "token"},
       "Wéigh 世界 it",
       "Weighed 🙂"},
      {"a think block after text is text",
       {content("Sure. "), content("<think>no</think>")},
       {"token"},
       "",
       "Sure. <think>no</think>"},
  };
  for (const auto& c : cases) {
    // A new service per case, so no queued response or recorded request carries over.
    FakeModelService service;
    // Every byte in a network piece of its own: characters arrive cut in the middle.
    auto got = stream(service, ScriptedResponse::sse(c.chunks).cut_every(1));
    EXPECT_EQ(got.kinds, c.kinds) << c.why;
    EXPECT_EQ(got.reasoning, c.reasoning) << c.why;
    EXPECT_EQ(got.text, c.text) << c.why;
    // The returned text must equal the streamed token text, so a think block removed from the
    // events is removed from the result too.
    EXPECT_EQ(got.result.text, c.text) << c.why;
    // No reasoning reads back as an empty string here.
    EXPECT_EQ(got.result.details.reasoning.value_or(""), c.reasoning) << c.why;
    // A reasoning duration is reported exactly when some reasoning was streamed.
    EXPECT_EQ(got.result.details.reasoning_ms.has_value(), !c.reasoning.empty()) << c.why;
    // None of these chunks carries usage, so none may be reported.
    EXPECT_EQ(got.result.details.usage, std::nullopt) << c.why;
  }
}

// The reasoning event comes first, and the single tool call chunk still yields start, argument and
// complete events.
TEST(StreamedReasoning, ReasoningBeforeToolCallsComesBackWithThem) {
  FakeModelService service;
  auto got = stream(
      service,
      ScriptedResponse::sse(
          {delta(R"("reasoning_content":"Need the file.")"),
           delta(
               R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":"{}"}}])")}));
  EXPECT_EQ(got.kinds, (std::vector<std::string>{"reasoning", "toolCallStart", "toolCallArg",
                                                 "toolCallComplete"}));
  EXPECT_EQ(got.result.details.reasoning, "Need the file.");
  ASSERT_EQ(got.result.tool_calls.size(), 1u);
}

// ---- usage ----

TEST(Usage, TheLastChunksReportIsSentWhenTheAnswerHasEnded) {
  // reasoning_tokens is present, but the expected TokenUsage values are built from three numbers
  // only.
  const std::string kUsage =
      R"("usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,)"
      R"("completion_tokens_details":{"reasoning_tokens":3}})";
  struct Case {
    const char* why;
    std::vector<std::string> chunks;
    // An empty optional means no usage event may be sent and only token events appear.
    std::optional<records::TokenUsage> usage;
  };
  const Case cases[] = {
      {"a closing chunk without choices, after null in every chunk",
       {R"({"choices":[{"delta":{"content":"Hi"}}],"usage":null})",
        R"({"choices":[],)" + kUsage + "}"},
       records::TokenUsage{12, 5, 17}},
      {"a closing chunk that leaves the choices out",
       {content("Hi"), "{" + kUsage + "}"},
       records::TokenUsage{12, 5, 17}},
      {"counts in every chunk: the last one holds",
       {R"({"choices":[{"delta":{"content":"H"}}],"usage":{"prompt_tokens":12,"completion_tokens":1}})",
        R"({"choices":[{"delta":{"content":"i"}}],"usage":{"prompt_tokens":12,"completion_tokens":2}})"},
       records::TokenUsage{12, 2, 14}},
      {"a usage that is not counts is no usage",
       {R"({"choices":[{"delta":{"content":"Hi"}}],"usage":{"prompt_tokens":-1}})"},
       std::nullopt},
      {"no report", {content("Hi")}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeModelService service;
    auto got = stream(service, ScriptedResponse::sse(c.chunks));
    EXPECT_EQ(got.text, "Hi") << c.why;
    EXPECT_EQ(got.result.details.usage, c.usage) << c.why;
    // The usage event must be the last one, and its JSON must match the event built from the
    // expected counts.
    if (c.usage) {
      ASSERT_EQ(got.kinds.back(), "usage") << c.why;
      EXPECT_EQ(got.other.back(), to_json_text(event::Usage{*c.usage})) << c.why;
    } else {
      EXPECT_EQ(got.kinds, std::vector<std::string>{"token"}) << c.why;
    }
  }
}

TEST(Usage, StreamsAskForItOnlyWhenTheUserWantsIt) {
  // One service for both rounds, so requests().back() is the request of the current round.
  FakeModelService service;
  for (bool wanted : {false, true}) {
    // The result is not needed here; stream() already checks that the call succeeded.
    stream(service, ScriptedResponse::sse({content("Hi")}), ClientOptions{.request_usage = wanted});
    const Json body = Json::parse(service.requests().back().body);
    // When not wanted, stream_options is left out entirely rather than sent with include_usage
    // false.
    EXPECT_EQ(body.contains("stream_options"), wanted);
    if (wanted) {
      EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
    }
  }
  // A complete answer brings its usage anyway: it is never asked for there.
  service.enqueue(ScriptedResponse::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
  const AiClient client(service.base_url(), "k", "m", ClientOptions{.request_usage = true});
  ASSERT_TRUE(client.chat_completion(kConversation, std::nullopt));
  // Even with request_usage set, the non-streamed request body has no stream_options.
  EXPECT_FALSE(Json::parse(service.requests().back().body).contains("stream_options"));
}

// ---- complete answers ----

TEST(CompleteAnswer, ReasoningAndUsageComeWithTheMessage) {
  struct Case {
    const char* why;
    std::string message;
    std::string content;
    // An empty optional means details.reasoning must be absent, not an empty string.
    std::optional<std::string> reasoning;
  };
  const Case cases[] = {
      {"reasoning_content", R"({"content":"Yes.","reasoning_content":"Check."})", "Yes.", "Check."},
      {"reasoning", R"({"content":"Yes.","reasoning":"Check."})", "Yes.", "Check."},
      {"a think block at the start of the content", R"({"content":"<think>Check.</think>\nYes."})",
       "Yes.", "Check."},
      {"a think block later is text", R"({"content":"Yes. <think>x</think>"})",
       "Yes. <think>x</think>", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeModelService service;
    // Every case carries usage of 9 prompt and 4 completion tokens, 13 in all, which must reach
    // details.usage unchanged.
    service.enqueue(ScriptedResponse::json(
        R"({"choices":[{"message":)" + c.message +
        R"(}],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})"));
    // Default options, so the usage check below also shows that a complete answer reports usage
    // without asking for it.
    const AiClient client(service.base_url(), "k", "m");
    auto answer = client.chat_completion(kConversation, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().message;
    // A leading think block is removed from the content; one later in the content stays as text.
    EXPECT_EQ(answer->content, c.content) << c.why;
    EXPECT_EQ(answer->details.reasoning, c.reasoning) << c.why;
    EXPECT_EQ(answer->details.usage, (records::TokenUsage{9, 4, 13})) << c.why;
  }
}

}  // namespace
}  // namespace pavonix::ai
