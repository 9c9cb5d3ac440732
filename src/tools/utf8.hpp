// UTF-8 checks and lossy decoding for the bytes that files, commands and servers hand back.
#pragma once

#include <string>
#include <string_view>

namespace pavonix::tools {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text; every maximal ill-formed part becomes one U+FFFD, as Unicode
// recommends (so "a\xE2\x82b" gives "a\uFFFDb").
std::string decode_utf8_lossy(std::string_view bytes);

// The bytes decoded from `charset` (an IANA name such as "ISO-8859-1") to UTF-8, undecodable
// bytes replaced by U+FFFD. An empty, UTF-8 or unknown charset decodes as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace pavonix::tools
