// The single-pass reader of streamed chunks. It follows the JSON grammar exactly and the
// record rules of wire.hpp (unknown keys skipped, listed keys at most once, null optionals
// absent, `index` a plain unsigned 64-bit integer when given), and declines whatever it cannot
// settle alone, a chunk with an "error" member included, so that the document-based reader has
// the last word there.
#include "ai/chunk_reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/utf8.hpp"

namespace pavonix::ai {

namespace {

// Nesting that unknown members may add below the record's own levels. The document reader
// refuses more than 128 levels in all; staying far below keeps its verdict and ours the same.
constexpr int kMaxSkipDepth = 64;
// Integers with more digits are checked against the double range, as the document reader
// reads them as floating point numbers.
constexpr std::size_t kPlainIntegerDigits = 18;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether none of the eight bytes at `p` ends or interrupts a plain run of string text: no
// quote, no backslash, no control character, nothing outside ASCII.
bool plain_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                ((word - kOnes * 0x20) & ~word) | word;
  return (special & kHighs) == 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class ChunkReader {
 public:
  explicit ChunkReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(StreamChunk& out) {
    if (!read_chunk(out)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Consumes `c` after optional white space.
  bool take(char c) {
    skip_ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool take_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A null value next (consumed), after optional white space.
  bool take_null() {
    skip_ws();
    return p_ < end_ && *p_ == 'n' && take_literal("null");
  }

  // Reads a string literal; the text goes to `out` unless it is null (the value is skipped).
  bool read_string(std::string* out) {
    if (!take('"')) return false;
    if (out) out->clear();
    const char* run = p_;
    while (p_ < end_) {
      while (end_ - p_ >= 8 && plain_word(p_)) p_ += 8;
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        if (!read_escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;  // control characters must be escaped
      } else if (c < 0x80) {
        ++p_;
      } else if (!skip_utf8_character()) {
        return false;
      }
    }
    return false;
  }

  // Steps over the well-formed UTF-8 character at `p_` (a byte of 0x80 or above); false when
  // the bytes there are not one.
  bool skip_utf8_character() {
    const auto scan = platform::scan_utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                   static_cast<std::size_t>(end_ - p_));
    if (scan.kind != platform::Utf8Sequence::complete) return false;
    p_ += scan.length;
    return true;
  }

  bool read_hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(p_[k]);
      if (digit < 0) return false;
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  // After a backslash.
  bool read_escape(std::string* out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return read_unicode_escape(out);
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  // \uXXXX, a high surrogate only when a low one follows as \uXXXX.
  bool read_unicode_escape(std::string* out) {
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!take_literal("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    return true;
  }

  // A key without escapes (an escaped key could spell a listed name; that case is declined).
  bool read_key(std::string_view& key) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      while (end_ - p_ >= 8 && plain_word(p_)) p_ += 8;
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        key = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
      } else if (!skip_utf8_character()) {
        return false;
      }
    }
    return false;
  }

  // Calls `member(key)` for each member of an object; `member` reads or skips the value.
  template <class Member>
  bool read_object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!read_key(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

  // Calls `element()` for each element of an array; `element` reads the value.
  template <class Element>
  bool read_array(Element&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  bool skip_number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool plain = static_cast<std::size_t>(p_ - digits) <= kPlainIntegerDigits;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      plain = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      plain = false;
    }
    if (plain) return true;
    // A number that only a double can hold must be finite; out of range either way is
    // declined.
    double value = 0;
    const auto [end, error] = std::from_chars(start, p_, value);
    return error == std::errc() && end == p_;
  }

  // Any JSON value, checked and dropped.
  bool skip_value(int depth) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (depth >= kMaxSkipDepth) return false;
        return read_object([&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        if (depth >= kMaxSkipDepth) return false;
        return read_array([&] { return skip_value(depth + 1); });
      case '"':
        return read_string(nullptr);
      case 't':
        return take_literal("true");
      case 'f':
        return take_literal("false");
      case 'n':
        return take_literal("null");
      default:
        return skip_number();
    }
  }

  bool read_optional_string(std::optional<std::string>& out) {
    if (take_null()) {
      out.reset();
      return true;
    }
    return read_string(&out.emplace());
  }

  // A plain unsigned integer that fits in 64 bits; anything else (a sign, a fraction, an
  // exponent, overflow) is declined.
  bool read_index(std::uint64_t& out) {
    skip_ws();
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
    } else {
      std::uint64_t value = 0;
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++p_;
      }
      out = value;
    }
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && !is_digit(*p_));
  }

  bool read_function(StreamFunctionCall& function) {
    bool seen_name = false;
    bool seen_arguments = false;
    return read_object([&](std::string_view key) {
      if (key == "name")
        return !std::exchange(seen_name, true) && read_optional_string(function.name);
      if (key == "arguments") {
        return !std::exchange(seen_arguments, true) && read_optional_string(function.arguments);
      }
      return skip_value(0);
    });
  }

  bool read_tool_call(StreamToolCall& piece) {
    bool seen_index = false;
    bool seen_id = false;
    bool seen_function = false;
    return read_object([&](std::string_view key) {
      if (key == "index") {
        if (std::exchange(seen_index, true)) return false;
        if (take_null()) {
          piece.index.reset();
          return true;
        }
        return read_index(piece.index.emplace());
      }
      if (key == "id") return !std::exchange(seen_id, true) && read_optional_string(piece.id);
      if (key == "function") {
        if (std::exchange(seen_function, true)) return false;
        if (take_null()) {
          piece.function.reset();
          return true;
        }
        return read_function(piece.function.emplace());
      }
      return skip_value(0);
    });
  }

  bool read_tool_calls(std::vector<StreamToolCall>& pieces) {
    return read_array([&] { return read_tool_call(pieces.emplace_back()); });
  }

  // A member read only when it is a string; null and any other value leave it absent.
  bool read_lenient_string(std::optional<std::string>& out) {
    skip_ws();
    if (p_ < end_ && *p_ == '"') return read_string(&out.emplace());
    out.reset();
    return skip_value(0);
  }

  bool read_delta(StreamDelta& delta) {
    bool seen_content = false;
    bool seen_tool_calls = false;
    bool seen_reasoning_content = false;
    bool seen_reasoning = false;
    return read_object([&](std::string_view key) {
      if (key == "content") {
        return !std::exchange(seen_content, true) && read_optional_string(delta.content);
      }
      if (key == "reasoning_content") {
        return !std::exchange(seen_reasoning_content, true) &&
               read_lenient_string(delta.reasoning_content);
      }
      if (key == "reasoning") {
        return !std::exchange(seen_reasoning, true) && read_lenient_string(delta.reasoning);
      }
      if (key == "tool_calls") {
        if (std::exchange(seen_tool_calls, true)) return false;
        if (take_null()) {
          delta.tool_calls.reset();
          return true;
        }
        return read_tool_calls(delta.tool_calls.emplace());
      }
      return skip_value(0);
    });
  }

  // A token count: a plain integer up to INT64_MAX. Any other value counts as absent, as the
  // document reader takes it; a number that reader might see otherwise is declined.
  bool read_count(std::optional<std::int64_t>& out) {
    skip_ws();
    if (p_ < end_ && is_digit(*p_)) {
      std::uint64_t value = 0;
      if (!read_index(value) || value > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = static_cast<std::int64_t>(value);
      return true;
    }
    out.reset();
    return skip_value(0);
  }

  // A usage report, by the rules of usage_from_json; null and values other than objects are
  // no report.
  bool read_usage(std::optional<TokenUsage>& out) {
    skip_ws();
    out.reset();
    if (p_ == end_ || *p_ != '{') return skip_value(0);
    std::optional<std::int64_t> prompt, completion, total;
    bool seen_prompt = false;
    bool seen_completion = false;
    bool seen_total = false;
    const bool ok = read_object([&](std::string_view key) {
      if (key == "prompt_tokens") return !std::exchange(seen_prompt, true) && read_count(prompt);
      if (key == "completion_tokens") {
        return !std::exchange(seen_completion, true) && read_count(completion);
      }
      if (key == "total_tokens") return !std::exchange(seen_total, true) && read_count(total);
      return skip_value(0);
    });
    if (!ok) return false;
    out = usage_from_counts(prompt, completion, total);
    return true;
  }

  bool read_choice(StreamChoice& choice) {
    bool seen_delta = false;
    const bool ok = read_object([&](std::string_view key) {
      if (key == "delta") return !std::exchange(seen_delta, true) && read_delta(choice.delta);
      return skip_value(0);
    });
    return ok && seen_delta;
  }

  bool read_chunk(StreamChunk& chunk) {
    chunk.choices.clear();
    chunk.error.reset();
    chunk.usage.reset();
    bool seen_choices = false;
    bool seen_usage = false;
    const bool ok = read_object([&](std::string_view key) {
      if (key == "choices") {
        return !std::exchange(seen_choices, true) &&
               read_array([&] { return read_choice(chunk.choices.emplace_back()); });
      }
      // A service's error report is rare and read leniently: the document reader's job.
      if (key == "error") return false;
      if (key == "usage") return !std::exchange(seen_usage, true) && read_usage(chunk.usage);
      return skip_value(0);
    });
    return ok && seen_choices;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool read_stream_chunk_fast(std::string_view text, StreamChunk& out) {
  return ChunkReader(text).read(out);
}

}  // namespace pavonix::ai
