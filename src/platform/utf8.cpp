#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace pavonix::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

Utf8Scan scan_utf8_sequence(const unsigned char* p, std::size_t available) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte; later bytes take 80..BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {Utf8Sequence::ill_formed, 1};
  }
  if (available < 2) return {Utf8Sequence::cut_off, available};
  if (p[1] < low || p[1] > high) return {Utf8Sequence::ill_formed, 1};
  for (std::size_t k = 2; k < length; ++k) {
    if (k >= available) return {Utf8Sequence::cut_off, available};
    if ((p[k] & 0xC0) != 0x80) return {Utf8Sequence::ill_formed, k};
  }
  return {Utf8Sequence::complete, length};
}

namespace {

// The length of the run of ASCII bytes at the start of [p, end), eight at a time.
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  while (end - q >= 8) {
    std::uint64_t word;
    std::memcpy(&word, q, sizeof word);
    if (word & 0x8080808080808080ULL) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return static_cast<std::size_t>(q - p);
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();

  // First complete the character that the previous piece cut off.
  while (pending_size_ > 0 && p < end) {
    pending_[pending_size_++] = *p++;
    const Utf8Scan scan = scan_utf8_sequence(pending_, pending_size_);
    if (scan.kind == Utf8Sequence::cut_off) continue;
    if (scan.kind == Utf8Sequence::complete) {
      out.append(reinterpret_cast<const char*>(pending_), pending_size_);
    } else {
      // The new byte broke the sequence: what came before it is replaced, and the byte
      // itself starts afresh.
      out += kReplacement;
      --p;
    }
    pending_size_ = 0;
  }

  const unsigned char* run = p;  // bytes from here on are copied unchanged
  while (p < end) {
    p += ascii_run(p, end);
    if (p == end) break;
    const Utf8Scan scan = scan_utf8_sequence(p, static_cast<std::size_t>(end - p));
    if (scan.kind == Utf8Sequence::complete) {
      p += scan.length;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (scan.kind == Utf8Sequence::cut_off) {
      pending_size_ = static_cast<std::size_t>(end - p);
      std::memcpy(pending_, p, pending_size_);
      p = end;
    } else {
      out += kReplacement;
      p += scan.length;
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (pending_size_ > 0) out += kReplacement;
  pending_size_ = 0;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    p += ascii_run(p, end);
    if (p == end) break;
    const Utf8Scan scan = scan_utf8_sequence(p, static_cast<std::size_t>(end - p));
    if (scan.kind != Utf8Sequence::complete) return false;
    p += scan.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  Utf8StreamDecoder decoder;
  decoder.decode(bytes, out);
  decoder.finish(out);
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && seen++ == characters) return text.substr(0, i);
  }
  return text;
}

}  // namespace pavonix::platform
