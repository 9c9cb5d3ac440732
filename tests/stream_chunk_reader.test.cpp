// The single-pass reader of streamed chunks against the document-based reader: whatever the
// fast one accepts, the document reader must accept too, with the same value; and the chunks
// that services really send must take the fast road.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ai/chunk_reader.hpp"

namespace pavonix::ai {
namespace {

// The fast reader's verdict is sound: it never accepts what the document reader refuses, and
// reads the same value. Returns whether the fast reader accepted.
bool check_agreement(const std::string& text) {
  StreamChunk fast;
  // read_stream_chunk_fast reports whether it accepted and writes its reading into `fast`; the
  // document reader runs on every text, but its result is checked only when the fast reader
  // accepted, so declining is always allowed.
  const bool accepted = read_stream_chunk_fast(text, fast);
  auto slow = read_stream_chunk_by_document(text);
  if (accepted) {
    // gtest builds the streamed message only when the expectation fails, so slow.error() is read
    // only when the document reader refused.
    EXPECT_TRUE(slow) << "fast reader accepted what the document reader refuses: " << text << " -> "
                      << slow.error().message;
    // EXPECT_TRUE does not stop the test, so this guard keeps *slow from being read when the
    // document reader produced no value.
    if (slow) {
      EXPECT_EQ(fast, *slow) << text;
    }
  }
  // The verdict is returned even after a mismatch; each caller decides whether declining was
  // expected.
  return accepted;
}

TEST(StreamChunkReader, ChunksThatServicesSendTakeTheFastRoad) {
  // Besides full chunks in the shapes services send, the list holds edge cases the fast reader
  // must still take: white space around every token, every escape form and raw multibyte text, the
  // largest unsigned 64-bit index, null where a field may be absent, numbers outside any integer
  // range, both reasoning keys, and usage fields of the wrong type.
  const char* chunks[] = {
      R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o",)"
      R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"",)"
      R"("refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})",
      R"({"choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21,)"
      R"("prompt_tokens_details":{"cached_tokens":0},"cost":0.000125}})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_abc","type":"function",)"
      R"("function":{"name":"read_file","arguments":""}}]},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"/tmp\"}"}}]}}]})",
      R"({"choices":[{"delta":{"content":"line\nbreak \"quoted\" back\\slash \/ \u00e9 \ud83d\ude00 é€😀"}}]})",
      R"({"choices":[]})",
      " \r\n\t{ \"choices\" : [ { \"delta\" : { \"content\" : null , \"tool_calls\" : null } } ] } "
      "\n",
      R"({"choices":[{"delta":{"content":"x"},"logprobs":{"content":[{"token":"x","logprob":-0.31,)"
      R"("bytes":[120],"top_logprobs":[]}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"id":null,"function":null}]}}]})",
      // tool calls without an index, each sent whole
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"ls","arguments":"{}"}},{"index":null,"id":"call_2"}]}}]})",
      R"({"big":123456789012345678901234567890,"tiny":1e-5,"neg":-0,"exp":2E+10,"choices":[]})",
      R"({"choices":[{"delta":{"content":"\u0000 nul and \u001f unit separator"}}]})",
      // reasoning under both names, and one shaped as no text (skipped)
      R"({"choices":[{"index":0,"delta":{"content":null,"reasoning_content":"Hm \u00e9"}}],"usage":null})",
      R"({"choices":[{"delta":{"reasoning":"ok","reasoning_content":null}}]})",
      R"({"choices":[{"delta":{"reasoning":{"effort":"low"},"content":"x"}}]})",
      // usage counts that are no counts are absent; a usage that is no object is none
      R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":"2","total_tokens":null}})",
      R"({"choices":[],"usage":[1,2,3]})",
  };
  // Each text must be accepted, and check_agreement also requires the document reader to read the
  // same value.
  for (const char* text : chunks) {
    EXPECT_TRUE(check_agreement(text)) << "declined: " << text;
  }
}

TEST(StreamChunkReader, TextsThatAreNotChunksAreLeftToTheDocumentReader) {
  // std::string rather than const char* so the entry built with an explicit length of 23 keeps its
  // embedded NUL and the bytes after it. The groups are: record shapes that are wrong (missing,
  // duplicate or mistyped members), indexes that are not plain unsigned 64-bit integers, broken
  // JSON and broken UTF-8, and valid texts the fast reader leaves alone.
  const std::string texts[] = {
      // errors of the record
      R"({"id":"x"})",
      R"({"choices":null})",
      R"({"choices":{}})",
      R"({"choices":[{}]})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"delta":[]}]})",
      R"({"choices":[],"choices":[]})",
      R"({"choices":[{"delta":{},"delta":{}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"tool_calls":{}}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a","name":"b"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":"f"}]}}]})",
      // index: unsigned 64-bit integers only
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-0}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1e2}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":true}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":null,"index":0}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":01}]}}]})",
      // errors of the JSON text
      R"({"choices":[]} x)",
      R"({"choices":[]}{"choices":[]})",
      R"({"choices":[],})",
      R"({"choices":[,]})",
      R"({"choices":[{"delta":{}},]})",
      R"({choices:[]})",
      R"({'choices':[]})",
      R"({"choices":[]   )",
      R"({"n":01,"choices":[]})",
      R"({"n":1.,"choices":[]})",
      R"({"n":.5,"choices":[]})",
      R"({"n":+1,"choices":[]})",
      R"({"n":1e,"choices":[]})",
      R"({"n":-,"choices":[]})",
      R"({"n":1e400,"choices":[]})",
      R"({"n":-1e400,"choices":[]})",
      R"({"n":)" + std::string(400, '9') + R"(,"choices":[]})",  // read as a double: too large
      R"({"n":tru,"choices":[]})",
      R"({"n":nul,"choices":[]})",
      R"({"choices":[{"delta":{"content":"\x"}}]})",
      R"({"choices":[{"delta":{"content":"\u12"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800\u0041"}}]})",
      R"({"choices":[{"delta":{"content":"\udc00"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\tinside\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"bad \xFF byte\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"cut \xE2\x82\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"overlong \xC0\xAF\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"surrogate \xED\xA0\x80\"}}]}",
      "{\"choices\":[]}\v",
      "",
      "[DONE]",
      "[]",
      // valid, but for the document reader to settle
      R"({"error":{"message":"The server had an error","type":"server_error","code":null}})",
      R"({"choices":[{"delta":{"content":"x"}}],"error":{"message":"Upstream failed","code":502}})",
      R"({"choices":[],"error":null})",
      R"({"error":"overloaded"})",
      R"({"choices":[{"delta":{"con\u0074ent":"escaped key"}}]})",
      R"({"n":1e-400,"choices":[]})",
      std::string("{\"choices\":[]}\0trailing", 23),
      "\xEF\xBB\xBF{\"choices\":[]}",
      std::string(100, '[') + std::string(100, ']'),
  };
  // Only declining is checked here; whether the document reader accepts or refuses each text is
  // not asserted.
  for (const auto& text : texts) {
    EXPECT_FALSE(check_agreement(text)) << "accepted: " << text;
  }
}

TEST(StreamChunkReader, DeepNestingIsLeftToTheDocumentReader) {
  // Depths on both sides of 128; the verdict is ignored, so only agreement counts: whichever way
  // the fast reader goes, it must not accept what the document reader refuses.
  for (int depth : {10, 60, 127, 128, 200}) {
    // For depth 2 the text is {"x":[[]],"choices":[]}.
    const std::string text =
        R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"choices":[]})";
    check_agreement(text);
  }
}

// ---- generated chunks ----

class ChunkGenerator {
 public:
  // A fixed seed gives the same sequence of chunks on every run.
  explicit ChunkGenerator(std::uint32_t seed) : random_(seed) {}

  // A valid chunk, written with the features that the fast reader handles, and now and then an
  // "error" member of any value, which it leaves to the document reader.
  std::string chunk() {
    std::vector<std::string> members;
    // pick(4) gives zero to three choices, so an empty choices list occurs too.
    members.push_back(member("choices", list(pick(4), [&] { return choice(); })));
    add_unknown_members(members);
    // On average one chunk in sixteen gets an error member, whose value may be of any type.
    if (pick(16) == 0) members.push_back(member("error", any_value(0)));
    // object() shuffles the members, so choices can come before or after the unknown members.
    return object(members);
  }

  // `text` with a few random edits.
  std::string mutate(std::string text) {
    // The NUL is appended on its own because a string literal would end there; the trailing bytes
    // give multibyte and invalid UTF-8.
    static const std::string alphabet =
        std::string("{}[]:,\"\\/0123456789-+.eEntrufalsebu \t\r\nx") + '\0' + "\xC3\xA9\xFF\xED";
    // One to three edits.
    const int edits = 1 + pick(3);
    // Erasures can empty the text; the loop stops then, because pick(0) would be called with an
    // empty range.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      // The position lies in [0, size-1], so an insertion is never made after the last character.
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
      const char c = alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
      // Insertion, erasure and overwrite are equally likely.
      switch (pick(3)) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text[at] = c;
      }
    }
    return text;
  }

 private:
  // Uniform in [0, n-1]; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool coin() { return pick(2) == 0; }

  std::string ws() {
    // Three entries in eight are empty, so members are written without any white space most often.
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    return spaces[pick(8)];
  }

  std::string member(const std::string& key, const std::string& value) {
    // JSON allows white space on every side of a key, colon and value, and each gap is drawn on
    // its own.
    return ws() + "\"" + key + "\"" + ws() + ":" + ws() + value + ws();
  }

  // Members are taken by value because they are shuffled; an empty vector gives "{" followed by
  // white space and "}".
  std::string object(std::vector<std::string> members) {
    std::shuffle(members.begin(), members.end(), random_);
    std::string out = "{";
    // A comma goes before every member but the first.
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + ws() + "}";
  }

  template <class Make>
  std::string list(int count, Make make) {
    // A count of zero gives "[]".
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + ws() + make() + ws();
    return out + "]";
  }

  std::string string_literal() {
    // Every piece is a whole character or a complete escape, so any string built from them is
    // valid JSON; the pieces include an escaped NUL and a surrogate pair written as two escapes.
    static const char* pieces[] = {"a",       "tok ",           "é",    "€",     "😀",
                                   "\\n",     "\\\"",           "\\\\", "\\/",   "\\u00e9",
                                   "\\u0000", "\\ud83d\\ude00", "\\t",  "{\\\"", "\\u20AC",
                                   " ",       "\\b\\f\\r"};
    std::string out = "\"";
    // Zero to four pieces, so the empty string "" occurs.
    for (int i = pick(5); i > 0; --i) out += pieces[pick(17)];
    return out + "\"";
  }

  std::string number() {
    // Several values lie beyond the 64-bit integer ranges and must be read as doubles; 2e308 alone
    // exceeds the double range, which the generated-chunks test relies on.
    static const char* numbers[] = {"0",
                                    "-0",
                                    "7",
                                    "-12",
                                    "1700000000",
                                    "0.5",
                                    "-3.25e-2",
                                    "1E+10",
                                    "2e308",
                                    "123456789012345678901234",
                                    "-9223372036854775809",
                                    "18446744073709551616"};
    return numbers[pick(12)];
  }

  std::string any_value(int depth) {
    // Past depth 3 only the five scalar cases can be drawn, which bounds the nesting; cases 3 and
    // 4 both give strings, making them twice as likely as the other scalars.
    switch (depth > 3 ? pick(5) : pick(7)) {
      case 0:
        return "null";
      case 1:
        return coin() ? "true" : "false";
      case 2:
        return number();
      case 3:
      case 4:
        return string_literal();
      case 5:
        return list(pick(3), [&] { return any_value(depth + 1); });
      // Reached by pick(7) returning 6: an object of zero to two members with unknown keys.
      default: {
        std::vector<std::string> members;
        for (int i = pick(3); i > 0; --i)
          members.push_back(member(unknown_key(), any_value(depth + 1)));
        return object(members);
      }
    }
  }

  std::string unknown_key() {
    static const char* keys[] = {"id", "type", "role", "logprobs", "finish_reason", "x", "é"};
    // A suffix of 0 to 999 is always appended, e.g. "id42", so no key equals a field the reader
    // looks for or "error"; two members can still draw the same key, so duplicate unknown keys
    // occur.
    return keys[pick(7)] + std::to_string(pick(1000));
  }

  void add_unknown_members(std::vector<std::string>& members) {
    // Zero to two unknown members.
    for (int i = pick(3); i > 0; --i) members.push_back(member(unknown_key(), any_value(0)));
  }

  // null one time in four, otherwise a string.
  std::string optional_string() { return pick(4) == 0 ? "null" : string_literal(); }

  std::string choice() {
    std::vector<std::string> members;
    // Every choice has a delta, since a choice without one is not a chunk.
    members.push_back(member("delta", delta()));
    // When present, the index is 0, 1 or 2.
    if (coin()) members.push_back(member("index", std::to_string(pick(3))));
    if (coin()) members.push_back(member("finish_reason", coin() ? "null" : "\"stop\""));
    add_unknown_members(members);
    return object(members);
  }

  std::string delta() {
    std::vector<std::string> members;
    if (coin()) members.push_back(member("content", optional_string()));
    if (coin()) {
      members.push_back(
          member("tool_calls", pick(4) == 0 ? "null" : list(pick(3), [&] { return tool_call(); })));
    }
    if (coin()) members.push_back(member("role", "\"assistant\""));
    // With no member drawn the delta is an empty object, which is still valid.
    return object(members);
  }

  std::string tool_call() {
    // Includes the largest unsigned 64-bit value, the top of the allowed range.
    static const char* indexes[] = {"0", "1", "2", "1023", "1024", "18446744073709551615"};
    std::vector<std::string> members;
    // The index is present three times in four, and null in one of eight of those.
    if (pick(4) != 0) members.push_back(member("index", pick(8) == 0 ? "null" : indexes[pick(6)]));
    if (coin()) members.push_back(member("id", optional_string()));
    if (coin()) members.push_back(member("type", "\"function\""));
    if (coin()) {
      std::vector<std::string> function;
      if (coin()) function.push_back(member("name", optional_string()));
      if (coin()) function.push_back(member("arguments", optional_string()));
      // function is null one time in four, otherwise an object that may be empty.
      members.push_back(member("function", pick(4) == 0 ? "null" : object(function)));
    }
    return object(members);
  }

  // One engine serves every draw, so the output depends on the order of the calls as well as the
  // seed.
  std::mt19937 random_;
};

TEST(StreamChunkReader, GeneratedChunksAgreeAndTakeTheFastRoad) {
  ChunkGenerator generate(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = generate.chunk();
    // Only "2e308" of the generated values lies beyond the double range: the document reader
    // refuses that number, so the fast reader must decline it. It also declines every chunk
    // with an "error" member (no generated key other than that one is spelt so).
    const bool overflow = text.find("2e308") != std::string::npos;
    const bool reports_error = text.find("\"error\"") != std::string::npos;
    // Every generated chunk without 2e308 must be valid for the document reader.
    ASSERT_EQ(read_stream_chunk_by_document(text).has_value(), !overflow) << text;
    // ASSERT stops at the first chunk whose verdict differs from the expected one, printing that
    // chunk.
    ASSERT_EQ(check_agreement(text), !overflow && !reports_error) << text;
  }
}

TEST(StreamChunkReader, MutatedChunksNeverFoolTheFastReader) {
  ChunkGenerator generate(7);
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    // Each chunk is built and then given one to three random byte edits.
    const std::string text = generate.mutate(generate.chunk());
    if (check_agreement(text)) ++accepted;
    // The loop ends after the first failed expectation rather than reporting thousands of similar
    // ones.
    if (::testing::Test::HasFailure()) break;
  }
  // Many edits keep the text a valid chunk (inside strings, white space, unknown values).
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace pavonix::ai
