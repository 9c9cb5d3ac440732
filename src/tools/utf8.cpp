/*
 * Checks UTF-8 text, repairs it, and converts other charsets to UTF-8. sequence_length judges the
 * one sequence at a position, using the allowed range of its second byte for each lead byte.
 * is_valid_utf8 walks the input with it and stops at the first ill-formed part, while
 * decode_utf8_lossy copies each well-formed sequence and writes one U+FFFD for each maximal
 * ill-formed part. decode_text hands empty or UTF-8 names to the lossy decoder; for any other
 * charset it uses an iconv Converter, and falls back to the lossy decoder when iconv_open refuses
 * that charset.
 */
#include "tools/utf8.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstddef>

namespace pavonix::tools {

namespace {

// The replacement character U+FFFD, as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or 0 with `ill_formed` set to the length of the
// maximal ill-formed part there (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& ill_formed) {
  // Callers must pass `at` below bytes.size(); a byte below 0x80 is ASCII and stands alone.
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte; later bytes are always 80..BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;  // no overlong forms
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;  // nothing above U+10FFFF
  } else {
    ill_formed = 1;
    return 0;
  }
  // Counts bytes that fit until a mismatch or the end of input. For "a\xE2\x82b" at 1, E2 needs 3
  // bytes and 82 fits, but 'b' breaks the loop at seen 2, so both bytes become one ill-formed
  // part.
  std::size_t seen = 1;
  for (; seen < length && at + seen < bytes.size(); ++seen) {
    const auto byte = static_cast<unsigned char>(bytes[at + seen]);
    const unsigned char min = seen == 1 ? low : 0x80;
    const unsigned char max = seen == 1 ? high : 0xBF;
    if (byte < min || byte > max) break;
  }
  if (seen == length) return length;
  ill_formed = seen;
  return 0;
}

bool names_utf8(std::string_view charset) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string name = lower(charset);
  // An empty charset name counts as UTF-8.
  return name.empty() || name == "utf-8" || name == "utf8";
}

class Converter {
 public:
  explicit Converter(const std::string& charset) : handle_(iconv_open("UTF-8", charset.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // iconv_open reports failure as (iconv_t)-1, so the destructor closes only a handle that opened.
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  std::string convert(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char* in = const_cast<char*>(bytes.data());  // iconv does not write through it
    std::size_t in_left = bytes.size();
    char buffer[16384];
    while (in_left > 0) {
      char* next = buffer;
      std::size_t out_left = sizeof buffer;
      // When the output is full (E2BIG), the loop simply runs again with the buffer emptied.
      const std::size_t rc = iconv(handle_, &in, &in_left, &next, &out_left);
      // errno is read at once, before the append below can change it.
      const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
      // Output made before any error is kept.
      out.append(buffer, static_cast<std::size_t>(next - buffer));
      if (error == EILSEQ) {
        out += kReplacement;
        // Each byte iconv rejects gets its own U+FFFD and is skipped; this differs from the lossy
        // decoder's one mark per maximal part.
        ++in, --in_left;
      } else if (error == EINVAL) {  // an incomplete sequence ends the input
        out += kReplacement;
        break;
      } else if (error != 0 && error != E2BIG) {
        out += kReplacement;
        break;
      }
    }
    return out;
  }

 private:
  iconv_t handle_;
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t ill_formed = 0;
    const std::size_t length = sequence_length(bytes, at, ill_formed);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t ill_formed = 0;
    const std::size_t length = sequence_length(bytes, at, ill_formed);
    if (length > 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out += kReplacement;
      at += ill_formed;
    }
  }
  return out;
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  if (names_utf8(charset)) return decode_utf8_lossy(bytes);
  Converter converter{std::string(charset)};
  if (!converter.ok()) return decode_utf8_lossy(bytes);
  return converter.convert(bytes);
}

}  // namespace pavonix::tools
