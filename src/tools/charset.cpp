/*
 * Decodes bytes in a named character set to UTF-8, using the lossy UTF-8 decoder for UTF-8 or an
 * unusable charset and an iconv converter otherwise. Converter owns one iconv handle for a single
 * call and closes it only if opening succeeded.
 */
#include "tools/charset.hpp"

#include "platform/utf8.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstddef>

namespace pavonix::tools {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Compares ASCII case-insensitively, so "UTF-8", "Utf8" and an empty name all take the UTF-8 path;
// other spellings go to iconv.
bool names_utf8(std::string_view charset) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string name = lower(charset);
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
      // Output arrives in 16384-byte pieces: E2BIG means only that the buffer filled, so its bytes
      // are appended and the loop converts the rest.
      const std::size_t rc = iconv(handle_, &in, &in_left, &next, &out_left);
      const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
      out.append(buffer, static_cast<std::size_t>(next - buffer));
      // An invalid byte is replaced and skipped one byte at a time, so conversion resumes right
      // after it.
      if (error == EILSEQ) {
        out += kReplacement;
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

std::string decode_text(std::string_view bytes, std::string_view charset) {
  if (names_utf8(charset)) return platform::decode_utf8_lossy(bytes);
  Converter converter{std::string(charset)};
  if (!converter.ok()) return platform::decode_utf8_lossy(bytes);
  return converter.convert(bytes);
}

}  // namespace pavonix::tools
