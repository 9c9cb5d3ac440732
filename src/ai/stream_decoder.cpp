#include "ai/stream_decoder.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "ai/chunk_reader.hpp"

namespace pavonix::ai {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

// What the bytes at a position hold.
enum class Sequence { complete, ill_formed, cut_off };

struct Scan {
  Sequence kind;
  std::size_t length;  // of the character, or of the ill-formed part to replace
};

// Looks at the sequence that starts with a byte of 0x80 or above, with `available` bytes at
// hand. An ill-formed part is as long as its longest well-formed start (at least one byte).
Scan scan_sequence(const unsigned char* p, std::size_t available) {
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
    return {Sequence::ill_formed, 1};
  }
  if (available < 2) return {Sequence::cut_off, 0};
  if (p[1] < low || p[1] > high) return {Sequence::ill_formed, 1};
  for (std::size_t k = 2; k < length; ++k) {
    if (k >= available) return {Sequence::cut_off, 0};
    if ((p[k] & 0xC0) != 0x80) return {Sequence::ill_formed, k};
  }
  return {Sequence::complete, length};
}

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

// The first line feed in [p, end), or `end`. Lines are short, so this looks at eight bytes at a
// time instead of paying for a library call per line.
const char* find_line_feed(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t x = word ^ (kOnes * '\n');
    if ((x - kOnes) & ~x & kHighs) break;  // some byte of the word is a line feed
    p += 8;
  }
  while (p < end && *p != '\n') ++p;
  return p;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character at `i` of well-formed UTF-8 text; returns its length.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  out = c;
  return length;
}

// `line` without Unicode white space at either end. The text is well-formed UTF-8: it comes
// from the decoder.
std::string_view trim(std::string_view line) {
  const auto plain = [](char c) { return static_cast<unsigned char>(c - 0x21) < 0x5F; };
  if (line.empty() || (plain(line.front()) && plain(line.back()))) return line;  // usual case
  std::size_t begin = 0;
  while (begin < line.size()) {
    char32_t c;
    const std::size_t length = decode_at(line, begin, c);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = line.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    decode_at(line, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return line.substr(begin, end - begin);
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();

  // First complete the character that the previous piece cut off.
  while (pending_size_ > 0 && p < end) {
    pending_[pending_size_++] = *p++;
    const Scan scan = scan_sequence(pending_, pending_size_);
    if (scan.kind == Sequence::cut_off) continue;
    if (scan.kind == Sequence::complete) {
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
    const Scan scan = scan_sequence(p, static_cast<std::size_t>(end - p));
    if (scan.kind == Sequence::complete) {
      p += scan.length;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (scan.kind == Sequence::cut_off) {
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

bool StreamDecoder::feed(std::string_view bytes) {
  if (done_) return false;
  const std::size_t scanned = buffer_.size();  // the text before holds no line feed
  utf8_.decode(bytes, buffer_);
  std::size_t line_start = 0;
  std::size_t search_from = scanned;
  const char* end = buffer_.data() + buffer_.size();
  while (!done_) {
    const char* found = find_line_feed(buffer_.data() + search_from, end);
    if (found == end) break;
    const auto line_end = static_cast<std::size_t>(found - buffer_.data());
    handle_line(std::string_view(buffer_.data() + line_start, line_end - line_start));
    line_start = search_from = line_end + 1;
  }
  buffer_.erase(0, line_start);
  return !done_;
}

void StreamDecoder::handle_line(std::string_view raw) {
  const std::string_view line = trim(raw);
  if (!line.starts_with(kDataField)) return;  // also empty lines
  std::string_view payload = line.substr(kDataField.size());
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload == kDoneMarker) {
    done_ = true;
    return;
  }
  if (!read_stream_chunk_into(payload, chunk_)) return;
  apply(chunk_);
}

void StreamDecoder::apply(StreamChunk& chunk) {
  for (auto& choice : chunk.choices) {
    if (auto& content = choice.delta.content) {
      result_.text += *content;
      send_event(channel_, event::Token{std::move(*content)});
    }
    if (auto& pieces = choice.delta.tool_calls) {
      for (auto& piece : *pieces) apply_tool_call(piece);
    }
  }
}

void StreamDecoder::apply_tool_call(StreamToolCall& piece) {
  if (piece.index >= kMaxToolCalls) return;
  auto& calls = result_.tool_calls;
  const auto index = static_cast<std::size_t>(piece.index);
  if (calls.size() <= index) calls.resize(index + 1);
  ToolCall& call = calls[index];
  if (piece.id) call.id = std::move(*piece.id);
  if (!piece.function) return;
  if (auto& name = piece.function->name) {
    call.function.name = *name;
    send_event(channel_, event::ToolCallStart{call.id, std::move(*name)});
  }
  if (auto& arguments = piece.function->arguments) {
    call.function.arguments += *arguments;
    send_event(channel_, event::ToolCallArg{call.id, std::move(*arguments)});
  }
}

StreamResult StreamDecoder::finish() {
  for (const auto& call : result_.tool_calls) {
    send_event(channel_, event::ToolCallComplete{call.id});
  }
  return std::move(result_);
}

}  // namespace pavonix::ai
