// UTF-8 decoding of a body that arrives in pieces: wherever the pieces are cut, the text is
// the one that decoding the whole body at once gives.
#include "ai/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace pavonix::ai
