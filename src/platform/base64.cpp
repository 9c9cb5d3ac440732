/*
 * Encodes and decodes standard padded base64 through GLib, first checking that text to decode has
 * a length divisible by four, at most two trailing "=" and only alphabet characters before them.
 */
#include "platform/base64.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace pavonix::platform {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// GLib's decoder skips characters it does not know, so the text is checked first.
bool is_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  const auto data_end = text.find_last_not_of('=');
  // For "QQ==" the last non-"=" is at 1, so padding is 4-1-1 = 2; text made only of "=" counts
  // wholly as padding and is refused unless empty.
  const std::size_t padding =
      data_end == std::string_view::npos ? text.size() : text.size() - data_end - 1;
  if (padding > 2) return false;
  return std::ranges::all_of(text.substr(0, text.size() - padding), in_alphabet);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), g_free);
  return std::string(text.get());
}

Result<std::string> base64_decode(std::string_view text) {
  if (!is_base64(text)) return fail("not base64 text", ErrorKind::invalid_argument);
  // Empty text passes the check with zero padding and decodes to an empty string here without
  // calling GLib.
  if (text.empty()) return std::string();
  // g_base64_decode wants a terminated string.
  const std::string terminated(text);
  gsize size = 0;
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(terminated.c_str(), &size),
                                                   g_free);
  return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

}  // namespace pavonix::platform
