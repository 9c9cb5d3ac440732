// What the executor does with a tool call's arguments before anything runs: parsing, name
// resolution, filling in a skill tool's defaults, the sandbox policy and argument lookup. Each
// step is checked against a plain model of its documented rule.
//
// Input: the first byte picks the tool name (low three bits) and the type of the "custom" skill
// tool (next two bits); the rest is the arguments text, and after a NUL byte, if there is one,
// the custom tool's defaults as JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/json_reader.hpp"
#include "sandbox/policy.hpp"
#include "tools/common.hpp"
#include "tools/executor.hpp"

namespace {

using namespace pavonix;
using platform::Json;

constexpr std::string_view kNames[] = {"read_file", "write_file", "run_command", "http_request",
                                       "deploy",    "fetch",      "custom",      "missing"};
constexpr std::string_view kTypes[] = {"file_read", "file_write", "shell", "http"};
constexpr std::string_view kArgumentNames[] = {"path", "content", "command",
                                               "cwd",  "url",     "method"};

// An offered tool named after an operation is that operation, whatever its own type.
std::optional<std::string_view> operation_type(std::string_view name) {
  if (name == "read_file") return "file_read";
  if (name == "write_file") return "file_write";
  if (name == "run_command") return "shell";
  if (name == "http_request") return "http";
  return std::nullopt;
}

tools::SkillToolMap skill_tools(std::string_view custom_type, std::string_view custom_defaults) {
  tools::SkillToolMap map;
  // A default command that the policy refuses: only the call's own command can make it pass.
  map["deploy"] = {"shell", Json{{"command", "sudo systemctl restart app"}, {"timeout", 5}}};
  map["fetch"] = {"http", Json{{"method", "POST"}, {"headers", {{"Accept", "application/json"}}}}};
  std::optional<Json> defaults;
  if (auto document = platform::JsonDocument::parse(custom_defaults)) {
    defaults = document->value();
  }
  map["custom"] = {std::string(custom_type), defaults};
  // Tools named after three of the operations, with types and defaults that must not count;
  // "http_request" is offered by no skill, so it is unknown.
  map["read_file"] = {"http", Json{{"path", "/etc/hostname"}, {"url", "http://x/"}}};
  map["write_file"] = {"file_read", Json{{"content", "default"}}};
  map["run_command"] = {"http", Json{{"command", "sudo true"}}};
  return map;
}

// Members the call carries win; the defaults fill in the rest when both are objects.
Json merged(Json arguments, const std::optional<Json>& defaults) {
  if (!defaults || !defaults->is_object() || !arguments.is_object()) return arguments;
  for (const auto& [name, value] : defaults->items()) {
    if (arguments.find(name) == arguments.end()) arguments[name] = value;
  }
  return arguments;
}

const std::string* string_member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  for (const auto& [key, value] : arguments.items()) {
    if (key == name) return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
  }
  return nullptr;
}

// The policy's refusal, if any, as text.
std::optional<std::string> refusal(const sandbox::SandboxPolicy& policy, std::string_view tool_type,
                                   const Json& arguments) {
  if (tool_type != "shell") return std::nullopt;
  const std::string* command = string_member(arguments, "command");
  if (command == nullptr) return "Missing 'command' argument";
  for (const auto& pattern : policy.blocked_commands) {
    if (command->find(pattern) != std::string::npos) {
      return "Blocked command: contains forbidden pattern '" + pattern + "'";
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] & 7];
  const std::string_view custom_type = kTypes[(data[0] >> 3) & 3];
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const auto nul = rest.find('\0');
  const std::string_view defaults = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
  const std::string_view arguments = rest.substr(0, nul);

  const auto policy = sandbox::SandboxPolicy::default_policy();
  const auto map = skill_tools(custom_type, defaults);
  const records::ToolCall call{"call_1", "function", {std::string(name), std::string(arguments)}};
  const auto prepared = tools::prepare_tool_call(call, policy, map);

  const auto document = platform::JsonDocument::parse(arguments);
  if (!document) {
    FUZZ_CHECK(!prepared && prepared.error().message ==
                                "Invalid tool arguments: " + document.error().message,
               "bad arguments are not refused as such");
    return 0;
  }
  std::string_view tool_type;
  Json expected = document->value();
  const auto found = map.find(std::string(name));
  if (found == map.end()) {
    FUZZ_CHECK(!prepared && prepared.error().message == "Unknown tool: " + std::string(name),
               "an unknown tool is not refused as such");
    return 0;
  }
  if (auto operation = operation_type(name)) {
    tool_type = *operation;
  } else {
    tool_type = found->second.tool_type;
    expected = merged(std::move(expected), found->second.defaults);
  }
  if (auto refused = refusal(policy, tool_type, expected)) {
    FUZZ_CHECK(!prepared && prepared.error().message == *refused,
               "expected the refusal: " + *refused);
    return 0;
  }
  FUZZ_CHECK(prepared.has_value(), "refused: " + prepared.error().message);
  FUZZ_CHECK(prepared->tool_type == tool_type, "resolved to " + prepared->tool_type);
  FUZZ_CHECK(prepared->arguments == expected, "arguments " +
                                                  platform::to_compact(prepared->arguments) +
                                                  ", expected " + platform::to_compact(expected));

  for (std::string_view argument : kArgumentNames) {
    const std::string* got = tools::string_argument(prepared->arguments, argument);
    const std::string* want = string_member(prepared->arguments, argument);
    FUZZ_CHECK(got == want, "string_argument(" + std::string(argument) + ") differs");
  }
  if (tool_type == "shell") {
    FUZZ_CHECK(tools::string_argument(prepared->arguments, "command") != nullptr,
               "a shell call passed the policy without a command");
  }
  return 0;
}
