// The rule set that gates shell commands before a tool call runs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::sandbox {

struct SandboxPolicy {
  // A shell command containing any of these (plain, case-sensitive substring) is refused; the
  // refusal names the first one in list order.
  std::vector<std::string> blocked_commands;

  // "rm -rf /", "sudo", "mkfs", "dd if=" and the classic fork bomb.
  static SandboxPolicy default_policy();

  // Tool type "shell" needs a text "command" free of every blocked pattern; every other tool
  // type passes whatever its arguments hold. Reads nothing but its inputs.
  Result<void> validate(std::string_view tool_type, const platform::Json& arguments) const;
};

}  // namespace pavonix::sandbox
