// Small text helpers over UTF-8.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pavonix::platform {

// `text` without the Unicode white space (the White_Space property: tabs, line ends, spaces,
// no-break and ideographic spaces, U+0085, U+2028, U+2029, ...) at either end.
std::string_view trim_whitespace(std::string_view text);

// A placeholder and the text that stands in its place.
struct Placeholder {
  std::string_view name;  // with its braces: "{os}"
  std::string_view value;
};

// `text` with every occurrence of each placeholder replaced by its value, in one pass from left
// to right: inserted values are never searched again.
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values);

// Full, locale-independent Unicode lower-case form (ICU root locale).
std::string to_lower_unicode(std::string_view text);

}  // namespace pavonix::platform
