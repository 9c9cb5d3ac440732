// Small text helpers over UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pavonix::platform {

// `text` without the Unicode white space (the White_Space property: tabs, line ends, spaces,
// no-break and ideographic spaces, U+0085, U+2028, U+2029, ...) at either end.
std::string_view trim_whitespace(std::string_view text);

// Full, locale-independent Unicode lower-case form (ICU root locale).
std::string to_lower_unicode(std::string_view text);

}  // namespace pavonix::platform
