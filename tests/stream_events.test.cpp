#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "ai/events.hpp"

namespace pavonix::ai {
namespace {

using nlohmann::json;

// nlohmann's compact writing of a string, invalid UTF-8 replaced: the reference for ours.
std::string reference_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ours(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(StreamEvents, EveryVariantHasItsTagAndFieldOrder) {
  struct Case {
    StreamEvent event;
    const char* json;
  };
  const Case cases[] = {
      {event::Token{"Hi"}, R"({"event":"token","data":{"text":"Hi"}})"},
      {event::Token{""}, R"({"event":"token","data":{"text":""}})"},
      {event::Reasoning{"Hm \"é\""}, R"({"event":"reasoning","data":{"text":"Hm \"é\""}})"},
      {event::Usage{{12, 5, 17}},
       R"({"event":"usage","data":{"promptTokens":12,"completionTokens":5,"totalTokens":17}})"},
      {event::ToolCallStart{"c1", "read"},
       R"({"event":"toolCallStart","data":{"id":"c1","name":"read"}})"},
      {event::ToolCallArg{"c1", "{\"p"},
       R"({"event":"toolCallArg","data":{"id":"c1","chunk":"{\"p"}})"},
      {event::ToolCallComplete{""}, R"({"event":"toolCallComplete","data":{"id":""}})"},
      {event::ToolResult{"c1", "a\nb"},
       R"({"event":"toolResult","data":{"id":"c1","result":"a\nb"}})"},
      {event::SkillsMatched{{"Weather", "NEW:Files"}},
       R"({"event":"skillsMatched","data":{"skills":["Weather","NEW:Files"]}})"},
      {event::SkillsMatched{{}}, R"({"event":"skillsMatched","data":{"skills":[]}})"},
      {event::SkillCreated{"Files"}, R"({"event":"skillCreated","data":{"name":"Files"}})"},
      {event::Done{}, R"({"event":"done"})"},
      {event::Cancelled{}, R"({"event":"cancelled"})"},
      {event::ToolApprovalRequest{{"a1", "c1", "jot", "Notes", "file_write",
                                   R"({"content":"x","path":"/tmp/n"})", "/tmp/n"}},
       R"({"event":"toolApprovalRequest","data":{"approvalId":"a1","id":"c1","name":"jot",)"
       R"("skill":"Notes","toolType":"file_write","arguments":{"content":"x","path":"/tmp/n"},)"
       R"("target":"/tmp/n","local":false}})"},
      {event::ToolApprovalRequest{
           {"a2", "", "run_command", std::nullopt, "shell", R"({"command":"ls"})", "ls"}},
       R"({"event":"toolApprovalRequest","data":{"approvalId":"a2","id":"","name":"run_command",)"
       R"("skill":null,"toolType":"shell","arguments":{"command":"ls"},"target":"ls",)"
       R"("local":false}})"},
      // An HTTP call to this machine or a private network says so.
      {event::ToolApprovalRequest{{"a3", "c3", "http_request", std::nullopt, "http",
                                   R"({"url":"http://127.0.0.1:8080/"})",
                                   "GET http://127.0.0.1:8080/", true}},
       R"({"event":"toolApprovalRequest","data":{"approvalId":"a3","id":"c3",)"
       R"("name":"http_request","skill":null,"toolType":"http",)"
       R"("arguments":{"url":"http://127.0.0.1:8080/"},"target":"GET http://127.0.0.1:8080/",)"
       R"("local":true}})"},
      // An MCP tool names its server and tool.
      {event::ToolApprovalRequest{{"a4", "c4", "fs_read", std::nullopt, "mcp", R"({"path":"/x"})",
                                   "fs/read", false, records::McpToolRef{"fs", "read"}}},
       R"({"event":"toolApprovalRequest","data":{"approvalId":"a4","id":"c4","name":"fs_read",)"
       R"("skill":null,"toolType":"mcp","arguments":{"path":"/x"},"target":"fs/read",)"
       R"("local":false,"mcp":{"server":"fs","tool":"read"}}})"},
      {event::Notice{"MCP server fs could not start"},
       R"({"event":"notice","data":{"message":"MCP server fs could not start"}})"},
      {event::Error{"API error 401 Unauthorized: no"},
       R"({"event":"error","data":{"message":"API error 401 Unauthorized: no"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.event), c.json);
    // The text parses, with "event" holding the tag.
    EXPECT_EQ(json::parse(c.json)["event"], std::string(tag_of(c.event))) << c.json;
  }
}

TEST(StreamEvents, SkillsMatchedCarriesOneListOfTexts) {
  const json parsed = json::parse(to_json_text(event::SkillsMatched{{"A", "B"}}));
  ASSERT_EQ(parsed.size(), 2u);
  ASSERT_EQ(parsed["data"].size(), 1u);
  EXPECT_EQ(parsed["data"]["skills"], json::array({"A", "B"}));
}

TEST(StreamEvents, AppendingReusesTheBuffer) {
  std::string out = "data: ";
  append_json_text(out, event::Token{"a"});
  append_json_text(out, event::Done{});
  EXPECT_EQ(out, R"(data: {"event":"token","data":{"text":"a"}}{"event":"done"})");
}

// Strings where escaping and UTF-8 handling can go wrong, each written as nlohmann writes it.
TEST(StreamEvents, StringsAreWrittenAsNlohmannWritesThem) {
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",  // controls escaped in lower-case hex; DEL stays raw
      "\\u0041 stays text",
      "caf\xC3\xA9 \xE2\x88\xAB \xF0\x9F\x98\x80",  // 2-, 3- and 4-byte characters
      "\xEF\xBF\xBD",                               // U+FFFD itself
      "\xEF\xBB\xBF bom",
      "\x80",                          // lone continuation byte
      "a\xC3",                         // truncated at the end
      "\xE2\x88",                      // truncated 3-byte sequence at the end
      "\xE2\x88x\xE2",                 // broken in the middle, then truncated
      "\xC0\xAF",                      // overlong "/"
      "\xC1\xBF",                      // overlong
      "\xE0\x80\xAF",                  // overlong 3-byte
      "\xE0\xA0\x80",                  // smallest valid 3-byte
      "\xED\xA0\x80",                  // surrogate
      "\xED\x9F\xBF",                  // last before the surrogates
      "\xF0\x80\x80\xAF",              // overlong 4-byte
      "\xF0\x90\x80\x80",              // smallest 4-byte
      "\xF4\x8F\xBF\xBF",              // U+10FFFF
      "\xF4\x90\x80\x80",              // beyond U+10FFFF
      "\xF5\x80\x80\x80",              // invalid lead
      "\xFE\xFF",                      // never valid
      "\xF0\x9F\x98\"",                // truncated before a quote
      "\xC3\n",                        // truncated before a control character
      "\xF0\x9F\x98\xF0\x9F\x98\x80",  // truncated, then whole
  };
  for (const auto& text : cases) {
    EXPECT_EQ(ours(text), reference_string(text)) << testing::PrintToString(text);
  }
}

// Random byte strings, weighted towards the bytes that matter, against the same reference.
TEST(StreamEvents, RandomBytesAreWrittenAsNlohmannWritesThem) {
  const unsigned char alphabet[] = {'a',  '"',  '\\', '\n', 0x00, 0x1f, 0x7f, 0x80, 0x8f,
                                    0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1,
                                    0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(20240601);  // fixed seed: the same strings on every run
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += static_cast<char>(alphabet[pick(rng)]);
    ASSERT_EQ(ours(text), reference_string(text)) << testing::PrintToString(text);
  }
}

TEST(StreamEvents, TokenTextSurvivesDecoding) {
  const std::string texts[] = {
      "say \"hi\"", "C:\\path\\", "line\nline\r\n", "\t\x01\x1b[0m", "naïve — ∑ 😀", "}\"]}",
  };
  for (const auto& text : texts) {
    const json parsed = json::parse(to_json_text(event::Token{text}));
    EXPECT_EQ(parsed["data"]["text"], text);
  }
  // Invalid UTF-8 is replaced instead of failing, and the event still parses.
  const json parsed = json::parse(to_json_text(event::ToolResult{"c\xFF", "ok\xC3"}));
  EXPECT_EQ(parsed["data"]["id"], "c\xEF\xBF\xBD");
  EXPECT_EQ(parsed["data"]["result"], "ok\xEF\xBF\xBD");
}

// A channel that keeps what it delivered and can be told to refuse or to throw.
class RecordingChannel : public EventChannel {
 public:
  enum class Mode { deliver, refuse, throw_error };
  explicit RecordingChannel(Mode mode) : mode_(mode) {}

  bool send(const StreamEvent& event) override {
    if (mode_ == Mode::throw_error) throw std::runtime_error("window gone");
    if (mode_ == Mode::refuse) return false;
    delivered.push_back(to_json_text(event));
    return true;
  }

  std::vector<std::string> delivered;

 private:
  Mode mode_;
};

TEST(StreamEvents, SendingIgnoresUndeliverableEvents) {
  RecordingChannel open(RecordingChannel::Mode::deliver);
  send_event(open, event::Error{"boom"});
  send_event(open, event::Done{});
  EXPECT_EQ(open.delivered,
            (std::vector<std::string>{R"({"event":"error","data":{"message":"boom"}})",
                                      R"({"event":"done"})"}));

  // A channel whose listener is gone refuses or throws; the sender carries on regardless.
  for (auto mode : {RecordingChannel::Mode::refuse, RecordingChannel::Mode::throw_error}) {
    RecordingChannel closed(mode);
    send_event(closed, event::Token{"x"});
    send_event(closed, event::Done{});
    EXPECT_TRUE(closed.delivered.empty());
  }
}

}  // namespace
}  // namespace pavonix::ai
