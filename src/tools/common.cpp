#include "tools/common.hpp"

#include <algorithm>
#include <system_error>

namespace pavonix::tools {

const std::string* string_argument(const platform::Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto member = arguments.find(name);
  if (member == arguments.end() || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

std::uint64_t timeout_seconds(const platform::Json& arguments, std::uint64_t fallback,
                              std::uint64_t longest) {
  if (!arguments.is_object()) return fallback;
  auto timeout = arguments.find("timeout");
  if (timeout == arguments.end()) return fallback;
  if (timeout->is_number_unsigned()) return std::min(timeout->get<std::uint64_t>(), longest);
  // Values built in memory hold small whole numbers as signed integers.
  if (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0) {
    return std::min(static_cast<std::uint64_t>(timeout->get<std::int64_t>()), longest);
  }
  return fallback;
}

std::string system_error_text(int error_number) {
  // The category's message uses strerror_r, so this is safe on any thread.
  return std::system_category().message(error_number);
}

}  // namespace pavonix::tools
