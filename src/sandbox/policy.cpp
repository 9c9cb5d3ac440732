#include "sandbox/policy.hpp"

namespace pavonix::sandbox {

SandboxPolicy SandboxPolicy::default_policy() {
  return SandboxPolicy{{"rm -rf /", "sudo", "mkfs", "dd if=", ":(){ :|:& };:"}};
}

Result<void> SandboxPolicy::validate(std::string_view tool_type,
                                     const platform::Json& arguments) const {
  if (tool_type != "shell") return {};
  if (!arguments.is_object()) return fail("Missing 'command' argument");
  auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) {
    return fail("Missing 'command' argument");
  }
  const auto& text = command->get_ref<const std::string&>();
  for (const std::string& pattern : blocked_commands) {
    if (text.find(pattern) != std::string::npos) {
      return fail("Blocked command: contains forbidden pattern '" + pattern + "'");
    }
  }
  return {};
}

}  // namespace pavonix::sandbox
