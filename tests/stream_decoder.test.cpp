// UTF-8 decoding of a body that arrives in pieces: wherever the pieces are cut, the text is
// the one that decoding the whole body at once gives. And the batches of events the stream
// decoder marks: one per piece it is fed.
#include "ai/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace pavonix::ai {
namespace {

std::string decode_whole(std::string_view bytes) {
  platform::Utf8StreamDecoder decoder;
  std::string text;
  decoder.decode(bytes, text);
  decoder.finish(text);
  return text;
}

TEST(Utf8StreamDecoder, EachIllFormedPartBecomesOneReplacementCharacter) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"well-formed text stays", "a é € 😀", "a é € 😀"},
      {"a stray continuation byte", "a\x80z", "a\uFFFDz"},
      {"a byte that never starts a character", "a\xFFz\xC0", "a\uFFFDz\uFFFD"},
      {"a cut-off three-byte character is one part", "a\xE2\x82z", "a\uFFFDz"},
      {"an overlong form: each byte on its own", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"a surrogate: each byte on its own", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut off at the very end", "ok\xF0\x9F\x98", "ok\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_whole(c.bytes), c.text) << c.why;
}

TEST(Utf8StreamDecoder, PiecesDecodeLikeTheWhole) {
  std::mt19937 random(4242);
  const std::string alphabet[] = {
      "a", "\n", "é", "€", "😀", "\x80", "\xFF", "\xE2\x82", "\xF0\x9F", "\xED\xA0\x80", "\xC3"};
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    const int parts = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < parts; ++i) {
      bytes +=
          alphabet[std::uniform_int_distribution<std::size_t>(0, std::size(alphabet) - 1)(random)];
    }
    platform::Utf8StreamDecoder decoder;
    std::string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 4)(random);
      decoder.decode(std::string_view(bytes).substr(at, length), text);
      at += length;
    }
    decoder.finish(text);
    ASSERT_EQ(text, decode_whole(bytes)) << "round " << round;
  }
}

// Writes down where batches begin ("[") and end ("]") among the events' tags.
class BatchRecordingChannel : public EventChannel {
 public:
  bool send(const StreamEvent& event) override {
    seen.emplace_back(tag_of(event));
    return true;
  }
  void begin_batch() override { seen.emplace_back("["); }
  void flush() override { seen.emplace_back("]"); }

  std::vector<std::string> seen;
};

TEST(StreamDecoderBatches, EachPieceIsOneBatchAndTheEndIsOutsideAny) {
  BatchRecordingChannel channel;
  StreamDecoder decoder(channel);
  // Two lines in one piece; a piece without a whole line; the line's end and the end marker.
  EXPECT_TRUE(
      decoder.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
                   "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n"));
  EXPECT_TRUE(
      decoder.feed("\ndata: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
                   "\"id\":\"c\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}"));
  EXPECT_FALSE(decoder.feed("\n\ndata: [DONE]\n\n"));
  EXPECT_FALSE(decoder.feed("data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"));
  decoder.finish();
  EXPECT_EQ(channel.seen,
            (std::vector<std::string>{"[", "token", "token", "]", "[", "]", "[", "toolCallStart",
                                      "toolCallArg", "]", "toolCallComplete"}));
}

// A channel whose batch hooks throw cannot stop the stream, as with send_event.
TEST(StreamDecoderBatches, AChannelThatThrowsDoesNotStopTheStream) {
  class Throwing : public BatchRecordingChannel {
    void begin_batch() override { throw std::runtime_error("no batches here"); }
    void flush() override { throw std::runtime_error("window gone"); }
  } channel;
  StreamDecoder decoder(channel);
  EXPECT_TRUE(decoder.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"));
  EXPECT_FALSE(decoder.feed("data: [DONE]\n"));
  EXPECT_EQ(decoder.finish().text, "a");
  EXPECT_EQ(channel.seen, std::vector<std::string>{"token"});
}

}  // namespace
}  // namespace pavonix::ai
