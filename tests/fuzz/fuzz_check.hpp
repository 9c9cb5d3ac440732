// What the fuzz targets share: turning the fuzzer's bytes into text and pieces, and failing
// a check loudly. A failed check prints what broke and aborts, which the driver (and
// libFuzzer) count as a finding and save the input for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace pavonix::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` with non-printable bytes as \xNN, cut to a readable length.
inline std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 2000)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  if (text.size() > 2000) out += "...";
  return out;
}

[[noreturn]] inline void fail_check(const char* what, const char* file, int line,
                                    std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Cuts a fuzz input into the pieces a stream would arrive in. The first byte gives how many
// piece lengths follow (its low four bits); each following byte is one piece's length (0 is an
// empty piece); whatever is left after those pieces is the last piece. `body` is every piece
// joined.
struct Pieces {
  std::vector<std::string_view> pieces;
  std::string_view body;
};

inline Pieces cut_into_pieces(std::string_view input) {
  Pieces out;
  if (input.empty()) return out;
  std::size_t count = static_cast<unsigned char>(input[0]) & 0x0F;
  input.remove_prefix(1);
  if (count > input.size()) count = input.size();
  const std::string_view lengths = input.substr(0, count);
  out.body = input.substr(count);
  std::string_view rest = out.body;
  for (unsigned char length : lengths) {
    const std::size_t n = length < rest.size() ? length : rest.size();
    out.pieces.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  out.pieces.push_back(rest);
  return out;
}

}  // namespace pavonix::fuzz

// Aborts with `detail` (any expression giving a std::string) when `condition` is false.
#define FUZZ_CHECK(condition, detail)                                                      \
  do {                                                                                     \
    if (!(condition)) ::pavonix::fuzz::fail_check(#condition, __FILE__, __LINE__, detail); \
  } while (false)
