// Turns one tool call of the model into the operation it names and runs it.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/client.hpp"
#include "mcp/hub.hpp"
#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "records/skill.hpp"
#include "sandbox/policy.hpp"
#include "tools/http_destination.hpp"

namespace pavonix::tools {

// The stored skill a tool belongs to, and the tool's own name in it: what a lasting permission
// is kept under.
struct ToolOwner {
  std::string skill_id;
  std::string skill_name;
  std::string tool_name;
};

// What the executor needs of one skill tool.
struct SkillToolInfo {
  std::string tool_type;  // "file_read", "file_write", "shell", "http" or "mcp"
  std::optional<platform::Json> defaults;
  std::optional<ToolOwner> owner = std::nullopt;
  // The server and tool an "mcp" tool calls.
  std::optional<records::McpToolRef> mcp = std::nullopt;
  // The folder a skill's read_skill_file and run_skill_script tools work in (see skill_files).
  std::optional<std::filesystem::path> skill_folder = std::nullopt;
};

// Offered tool name (exact) -> its type and defaults.
using SkillToolMap = std::unordered_map<std::string, SkillToolInfo>;

// Every tool of every skill, then of every attached MCP server (each as a skill named after its
// server; its tools have no owner), under the name it is offered under (ai::offered_tool_names).
// A skill's tools of the types "skill_file" and "skill_script" keep the skill's folder.
SkillToolMap build_skill_tool_map(const std::vector<records::Skill>& skills,
                                  const std::vector<records::Skill>& servers = {});

// A call whose arguments are read and checked, ready to run.
struct PreparedCall {
  std::string tool_type;
  platform::Json arguments;  // with the skill tool's defaults filled in
  // The skill that offered the tool; none for an attached MCP server's tool, and for a map
  // built without owners.
  std::optional<ToolOwner> owner = std::nullopt;
  // The server and tool an "mcp" call goes to, as the skill tool or the server list fixed them.
  std::optional<records::McpToolRef> mcp = std::nullopt;
  // An HTTP call's destination once checked (check_destination): what the user is asked about
  // and where the request goes.
  std::optional<HttpDestination> destination = std::nullopt;
  // The folder a skill file is read from or a skill script run in, as the tool fixed it.
  std::optional<std::filesystem::path> skill_folder = std::nullopt;
};

// One line that says what the call acts on: the command, the path, the method and URL, for an
// MCP tool "SERVER/TOOL", or for a skill's script the script and its arguments.
std::string call_target(const PreparedCall& call);

// Everything before running: parses the call's arguments, resolves its name in the map (a name
// that is not there is unknown, whatever it is: the four operation names run only when a skill
// offered a tool under one of them, and then as that operation, without defaults), fills in the
// skill tool's defaults and asks the policy. An MCP tool always calls its server's tool, whatever
// its name, and takes only an object of arguments. Reads nothing but its inputs. Errors, in this
// order of precedence: bad JSON, unknown name, policy refusal.
Result<PreparedCall> prepare_tool_call(const records::ToolCall& call,
                                       const sandbox::SandboxPolicy& policy,
                                       const SkillToolMap& map);

// For an HTTP call, checks where its request would go and keeps the answer in `call`: a
// link-local destination is refused here, before anyone is asked, and a name is resolved this
// once. Other calls pass unchanged. A stop on `stop` ends the wait for the resolver.
Result<void> check_destination(PreparedCall& call, std::stop_token stop = {});

// Runs a prepared call's operation, shell commands confined as the policy says, MCP tools
// through `hub` (none: they fail). A stop on `stop` ends a running shell command, HTTP request
// or MCP call (the server is told), and one requested before the call runs nothing; both fail
// with ErrorKind::cancelled. An MCP tool's result is its content as text (mcp::model_text).
Result<std::string> run_prepared_call(const PreparedCall& call,
                                      const sandbox::SandboxPolicy& policy,
                                      std::stop_token stop = {}, mcp::McpHub* hub = nullptr);

// Decides whether a prepared call may run, asking the user where it must.
class CallGate {
 public:
  virtual ~CallGate() = default;
  // True: run it; false: the user said no. Fails with ErrorKind::cancelled when `stop` ends
  // the wait.
  virtual Result<bool> permit(const records::ToolCall& call, const PreparedCall& prepared,
                              std::stop_token stop) = 0;
};

// Prepares the call and runs the operation. Answers the operation's result text, or an error
// text, in this order of precedence: bad JSON, unknown name, policy refusal, unknown type, the
// operation's own failure. Shell commands are confined as the policy's `shell_sandbox`,
// `workspace_folder`, `data_dir` and `sandbox_env` say (see ShellConfinement), and in the
// bubblewrap modes files are written only beneath the workspace folder (see WriteConfinement). A
// stop on `stop` ends a running shell command or HTTP request, and one requested before the call
// runs nothing; both fail with ErrorKind::cancelled.
Result<std::string> execute_tool_call(const records::ToolCall& call,
                                      const sandbox::SandboxPolicy& policy, const SkillToolMap& map,
                                      std::stop_token stop = {}, mcp::McpHub* hub = nullptr);

}  // namespace pavonix::tools
