// Text in the character set a server names, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pavonix::tools {

// The bytes decoded from `charset` (an IANA name such as "ISO-8859-1") to UTF-8, undecodable
// bytes replaced by U+FFFD. An empty, UTF-8 or unknown charset decodes as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace pavonix::tools
