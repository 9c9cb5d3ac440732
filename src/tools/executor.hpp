// Turns one tool call of the model into the operation it names and runs it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/client.hpp"
#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "records/skill.hpp"
#include "sandbox/policy.hpp"

namespace pavonix::tools {

// What the executor needs of one skill tool.
struct SkillToolInfo {
  std::string tool_type;  // "file_read", "file_write", "shell" or "http"
  std::optional<platform::Json> defaults;
};

// Offered tool name (exact) -> its type and defaults.
using SkillToolMap = std::unordered_map<std::string, SkillToolInfo>;

// Every tool of every skill under the name it is offered under (ai::offered_tool_names).
SkillToolMap build_skill_tool_map(const std::vector<records::Skill>& skills);

// A call whose arguments are read and checked, ready to run.
struct PreparedCall {
  std::string tool_type;
  platform::Json arguments;  // with the skill tool's defaults filled in
};

// Everything before running: parses the call's arguments, resolves its name (the four built-in
// names first, then the map), fills in the skill tool's defaults and asks the policy. Reads
// nothing but its inputs. Errors, in this order of precedence: bad JSON, unknown name, policy
// refusal.
Result<PreparedCall> prepare_tool_call(const records::ToolCall& call,
                                       const sandbox::SandboxPolicy& policy,
                                       const SkillToolMap& map);

// Prepares the call and runs the operation. Answers the operation's result text, or an error
// text, in this order of precedence: bad JSON, unknown name, policy refusal, unknown type, the
// operation's own failure. Shell commands are confined as the policy's `shell_sandbox`,
// `workspace_folder` and `data_dir` say (see ShellConfinement). A stop on `stop` ends a running
// shell command or HTTP request, and one requested before the call runs nothing; both fail with
// ErrorKind::cancelled.
Result<std::string> execute_tool_call(const records::ToolCall& call,
                                      const sandbox::SandboxPolicy& policy, const SkillToolMap& map,
                                      std::stop_token stop = {});

}  // namespace pavonix::tools
