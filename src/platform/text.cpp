/*
 * Trims Unicode white space from both ends of UTF-8 text, lower-cases text through ICU, and fills
 * placeholders. Trimming decodes code points forward from the start and backward from the end,
 * stopping at the first non-space or at bytes that do not decode. Placeholder filling repeatedly
 * takes the earliest match among all names and copies the text between matches.
 */
#include "platform/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "platform/utf8.hpp"

namespace pavonix::platform {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the well-formed code point starting at `i`; returns its length, or 0 when the bytes
// there are not a valid sequence (such bytes are never white space).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  auto scan =
      scan_utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
  if (scan.kind != Utf8Sequence::complete) return 0;
  std::size_t len = scan.length;
  // Keeps the lead byte's payload bits: a 3-byte lead keeps 0x7F >> 3 = 0x0F, a 2-byte lead keeps
  // 0x1F and a 4-byte lead keeps 0x07.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  out = c;
  return len;
}

// The start of the code point that ends at `end` (exclusive).
std::size_t start_of_last(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  // The usual case, printable ASCII at both ends, needs no decoding (stream lines hit this).
  const auto plain = [](char c) { return static_cast<unsigned char>(c - 0x21) < 0x5F; };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_of_last(text, end);
    char32_t c;
    std::size_t len = decode_at(text, start, c);
    // A length other than end - start means the bytes before `end` are not one whole character, so
    // trimming stops there.
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Placeholder* found = nullptr;
    std::size_t found_at = std::string_view::npos;
    for (const Placeholder& p : values) {
      const std::size_t pos = text.find(p.name, at);
      // The comparison is strict, so when two names match at the same place, the one listed first
      // wins.
      if (pos < found_at) {
        found_at = pos;
        found = &p;
      }
    }
    if (found == nullptr) break;
    out.append(text.substr(at, found_at - at));
    out.append(found->value);
    at = found_at + found->name.size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace pavonix::platform
