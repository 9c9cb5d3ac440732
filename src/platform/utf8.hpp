// UTF-8 checks and lossy decoding for bytes that files, processes and servers hand back.
// Ill-formed bytes become U+FFFD, each maximal ill-formed subsequence one replacement
// character, as the Unicode standard recommends (so "a\xE2\x82b" gives "a\uFFFDb").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pavonix::platform {

bool is_valid_utf8(std::string_view bytes);

enum class Utf8Sequence { complete, ill_formed, cut_off };

struct Utf8Scan {
  Utf8Sequence kind;
  // complete: the character's length; ill_formed: the bytes one U+FFFD replaces (its longest
  // well-formed start, at least one byte); cut_off: the bytes at hand, a well-formed start.
  std::size_t length;
};

// The sequence that starts at `p` with a byte of 0x80 or above, `available` bytes at hand.
Utf8Scan scan_utf8_sequence(const unsigned char* p, std::size_t available);

std::string decode_utf8_lossy(std::string_view bytes);

// The first `characters` characters of `text`, never cutting one in two (for invalid UTF-8:
// never before a continuation byte).
std::string_view utf8_prefix(std::string_view text, std::size_t characters);

// Decodes UTF-8 that arrives in pieces. Ill-formed bytes become U+FFFD, each maximal ill-formed
// subsequence one replacement character, as the Unicode standard recommends; a character cut
// off at the end of a piece waits for the next piece.
class Utf8StreamDecoder {
 public:
  // Appends the decoded text of `bytes` to `out`.
  void decode(std::string_view bytes, std::string& out);
  // The input has ended: a character still cut off is ill-formed and becomes U+FFFD.
  void finish(std::string& out);

 private:
  unsigned char pending_[4] = {};
  std::size_t pending_size_ = 0;
};

}  // namespace pavonix::platform
