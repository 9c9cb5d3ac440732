// UTF-8 decoding against a reference decoder written from the Unicode standard's table of
// well-formed byte sequences (Table 3-7) and its practice for U+FFFD: each maximal subpart of
// an ill-formed sequence becomes one replacement character. The stream decoder must give the
// reference's text whether the bytes come whole, in the pieces the input describes (see
// fuzz::cut_into_pieces) or one by one; is_valid_utf8 must agree; and trim_whitespace must
// strip exactly the White_Space code points at either end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace {

using namespace pavonix;

constexpr char32_t kIllFormed = 0xFFFFFFFF;

// One item of decoded text: a code point, or kIllFormed standing for one U+FFFD.
struct Item {
  char32_t code_point;
  std::size_t begin;  // its bytes in the input
  std::size_t end;
};

// Table 3-7: for each lead byte, the length and the range of the second byte; later bytes are
// 80..BF.
struct Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

Lead lead_of(unsigned char b) {
  if (b <= 0x7F) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // 80..C1, F5..FF never start a character
}

std::vector<Item> reference_decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::vector<Item> items;
  std::size_t i = 0;
  while (i < text.size()) {
    const Lead lead = lead_of(byte(i));
    if (lead.length == 0) {
      items.push_back({kIllFormed, i, i + 1});
      ++i;
      continue;
    }
    if (lead.length == 1) {
      items.push_back({byte(i), i, i + 1});
      ++i;
      continue;
    }
    // Take bytes while they may continue the sequence; a shorter run is its maximal subpart.
    std::size_t taken = 1;
    while (taken < lead.length && i + taken < text.size()) {
      const unsigned char b = byte(i + taken);
      const bool fits =
          taken == 1 ? b >= lead.second_low && b <= lead.second_high : b >= 0x80 && b <= 0xBF;
      if (!fits) break;
      ++taken;
    }
    if (taken < lead.length) {
      items.push_back({kIllFormed, i, i + taken});
    } else {
      char32_t cp = byte(i) & (0xFF >> (lead.length + 1));
      for (std::size_t k = 1; k < lead.length; ++k) cp = cp << 6 | (byte(i + k) & 0x3F);
      items.push_back({cp, i, i + taken});
    }
    i += taken;
  }
  return items;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp == kIllFormed) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The White_Space property of Unicode (PropList.txt).
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view reference_trim(std::string_view text, const std::vector<Item>& items) {
  std::size_t first = 0;
  while (first < items.size() && white_space(items[first].code_point)) ++first;
  std::size_t last = items.size();
  while (last > first && white_space(items[last - 1].code_point)) --last;
  if (first == last) return text.substr(0, 0);
  return text.substr(items[first].begin, items[last - 1].end - items[first].begin);
}

template <class Pieces>
std::string stream_decode(const Pieces& pieces) {
  platform::Utf8StreamDecoder decoder;
  std::string out;
  for (std::string_view piece : pieces) decoder.decode(piece, out);
  decoder.finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto cut = fuzz::cut_into_pieces(fuzz::as_text(data, size));
  const std::string_view text = cut.body;

  const auto items = reference_decode(text);
  std::string expected;
  bool valid = true;
  for (const Item& item : items) {
    append_code_point(expected, item.code_point);
    valid = valid && item.code_point != kIllFormed;
  }

  const std::string whole = platform::decode_utf8_lossy(text);
  FUZZ_CHECK(whole == expected,
             "whole: " + fuzz::printable(whole) + "\nexpected: " + fuzz::printable(expected));
  const std::string in_pieces = stream_decode(cut.pieces);
  FUZZ_CHECK(in_pieces == expected, "in pieces: " + fuzz::printable(in_pieces) +
                                        "\nexpected: " + fuzz::printable(expected));
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  const std::string byte_by_byte = stream_decode(bytes);
  FUZZ_CHECK(byte_by_byte == expected, "byte by byte: " + fuzz::printable(byte_by_byte) +
                                           "\nexpected: " + fuzz::printable(expected));

  FUZZ_CHECK(platform::is_valid_utf8(text) == valid, "is_valid_utf8 disagrees");
  if (valid) FUZZ_CHECK(whole == text, "valid text changed in decoding");

  const std::string_view trimmed = platform::trim_whitespace(text);
  const std::string_view want = reference_trim(text, items);
  FUZZ_CHECK(trimmed.size() == want.size() &&
                 (want.empty() || trimmed.data() - text.data() == want.data() - text.data()),
             "trimmed: " + fuzz::printable(trimmed) + "\nexpected: " + fuzz::printable(want));
  return 0;
}
