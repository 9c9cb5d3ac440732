#include "tools/common.hpp"

#include <system_error>

namespace pavonix::tools {

const std::string* string_argument(const platform::Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto member = arguments.find(name);
  if (member == arguments.end() || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

std::string system_error_text(int error_number) {
  // The category's message uses strerror_r, so this is safe on any thread.
  return std::system_category().message(error_number);
}

}  // namespace pavonix::tools
