/*
 * Turns a model's tool call into a run of one operation. build_skill_tool_map records the tool's
 * type, defaults, owner, MCP reference and skill folder under each offered tool name.
 * prepare_tool_call parses the arguments, looks the name up in that map, fixes the type, merges
 * defaults and has the sandbox policy validate the result. check_destination then resolves an HTTP
 * target, and run_prepared_call dispatches on the type to the file, shell, HTTP, MCP or skill-file
 * operation. execute_tool_call runs these steps in that order, checking for a stop before
 * preparing and again before running.
 */
#include "tools/executor.hpp"

#include <algorithm>
#include <string_view>

#include "ai/tool_defs.hpp"
#include "tools/common.hpp"
#include "tools/file_ops.hpp"
#include "tools/http_ops.hpp"
#include "tools/shell_ops.hpp"
#include "tools/skill_files.hpp"

namespace pavonix::tools {

namespace {

using platform::Json;

// The operations' own names: an offered tool called so is that operation and takes no defaults.
std::optional<std::string_view> operation_type(std::string_view name) {
  if (name == "read_file") return "file_read";
  if (name == "write_file") return "file_write";
  if (name == "run_command") return "shell";
  if (name == "http_request") return "http";
  return std::nullopt;
}

// Members the call carries always win, whatever their value (null included).
void merge_defaults(Json& arguments, const std::optional<Json>& defaults) {
  if (!defaults || !defaults->is_object() || !arguments.is_object()) return;
  for (const auto& [name, value] : defaults->items()) {
    if (!arguments.contains(name)) arguments[name] = value;
  }
}

ShellConfinement shell_confinement(const sandbox::SandboxPolicy& policy) {
  return ShellConfinement{policy.shell_sandbox, policy.workspace_folder, policy.data_dir,
                          policy.sandbox_env};
}

// In the bubblewrap modes files are written only where confined commands may write.
WriteConfinement write_confinement(const sandbox::SandboxPolicy& policy) {
  return WriteConfinement{policy.shell_sandbox != sandbox::ShellSandbox::off,
                          policy.workspace_folder, policy.data_dir};
}

constexpr std::string_view kMcpType = "mcp";

Result<std::string> call_mcp_tool(const PreparedCall& call, mcp::McpHub* hub,
                                  std::stop_token stop) {
  // Both a hub and a reference are needed; a call prepared without either fails rather than
  // picking a server.
  if (hub == nullptr || !call.mcp) return fail("MCP tools cannot run here");
  auto result =
      PAVONIX_TRY(hub->call(call.mcp->server, call.mcp->tool, call.arguments, std::move(stop)));
  return mcp::model_text(result);
}

// File operations are short and run to their end; the others wait on the world and stop.
Result<std::string> run_operation(const PreparedCall& call, const sandbox::SandboxPolicy& policy,
                                  std::stop_token stop, mcp::McpHub* hub) {
  const std::string& tool_type = call.tool_type;
  const Json& arguments = call.arguments;
  if (tool_type == "file_read") return read_file(arguments);
  if (tool_type == "file_write") return write_file(arguments, write_confinement(policy));
  if (tool_type == "shell") {
    return run_command(arguments, std::move(stop), shell_confinement(policy));
  }
  if (tool_type == "http") {
    return http_request(arguments, std::move(stop),
                        call.destination ? &*call.destination : nullptr);
  }
  if (tool_type == kMcpType) return call_mcp_tool(call, hub, std::move(stop));
  // Skill file and script tools get a folder only when build_skill_tool_map found one on the
  // skill, so a skill stored without files fails here.
  if (tool_type == kSkillFileType || tool_type == kSkillScriptType) {
    if (!call.skill_folder) return fail("This tool works only for a skill that has files");
    if (tool_type == kSkillFileType) return read_skill_file(arguments, *call.skill_folder);
    return run_skill_script(arguments, *call.skill_folder, std::move(stop),
                            shell_confinement(policy));
  }
  return fail("Unknown tool type: " + tool_type);
}

}  // namespace

SkillToolMap build_skill_tool_map(const std::vector<records::Skill>& skills,
                                  const std::vector<records::Skill>& servers) {
  // names holds one name per tool, the skills' tools first and then the servers', in the order
  // these loops walk them; next must advance exactly once per tool to stay in step.
  const auto names = ai::offered_tool_names(skills, servers);
  SkillToolMap map;
  std::size_t next = 0;
  for (const records::Skill& skill : skills) {
    for (const records::SkillTool& tool : skill.tools) {
      SkillToolInfo info{tool.tool_type, tool.defaults, ToolOwner{skill.id, skill.name, tool.name},
                         tool.mcp};
      if (skill.folder &&
          (tool.tool_type == kSkillFileType || tool.tool_type == kSkillScriptType)) {
        info.skill_folder = *skill.folder;
      }
      // insert_or_assign lets a later tool with the same offered name replace an earlier one.
      map.insert_or_assign(names[next++], std::move(info));
    }
  }
  for (const records::Skill& server : servers) {
    for (const records::SkillTool& tool : server.tools) {
      // Server tools have no owner, and their skill_folder is left unset.
      map.insert_or_assign(names[next++],
                           SkillToolInfo{tool.tool_type, tool.defaults, std::nullopt, tool.mcp});
    }
  }
  return map;
}

Result<PreparedCall> prepare_tool_call(const records::ToolCall& call,
                                       const sandbox::SandboxPolicy& policy,
                                       const SkillToolMap& map) {
  auto document = platform::JsonDocument::parse(call.function.arguments);
  if (!document) return fail("Invalid tool arguments: " + document.error().message);
  PreparedCall prepared{{}, document->value()};

  // Only what the turn offered runs: text that reaches the model (a web page, a file) must not
  // be able to name an operation no skill offered.
  const std::string& name = call.function.name;
  auto found = map.find(name);
  if (found == map.end()) return fail("Unknown tool: " + name);
  prepared.owner = found->second.owner;
  prepared.skill_folder = found->second.skill_folder;
  // This branch comes before the operation names: a tool with an MCP reference is of type mcp even
  // if it is called run_command.
  if (found->second.mcp) {
    // Where an MCP call goes is fixed by the tool, never by its name or arguments.
    prepared.tool_type = std::string(kMcpType);
    prepared.mcp = found->second.mcp;
    merge_defaults(prepared.arguments, found->second.defaults);
    if (!prepared.arguments.is_object()) {
      return fail("Invalid tool arguments: an MCP tool takes a JSON object");
    }
  } else if (auto operation = operation_type(name)) {
    prepared.tool_type = *operation;
  } else {
    prepared.tool_type = found->second.tool_type;
    merge_defaults(prepared.arguments, found->second.defaults);
  }

  // Validation sees the final type and the arguments with defaults merged in, so defaults are
  // checked like anything the model sent.
  PAVONIX_TRY(policy.validate(prepared.tool_type, prepared.arguments));
  return prepared;
}

std::string call_target(const PreparedCall& call) {
  auto text = [&](const char* name) -> std::string {
    const Json& arguments = call.arguments;
    if (!arguments.is_object()) return {};
    auto it = arguments.find(name);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (call.tool_type == "shell") return text("command");
  if (call.tool_type == kSkillScriptType) return script_command_line(call.arguments);
  // For an MCP call the target is server and tool joined by a slash, so server files with tool
  // read gives files/read.
  if (call.mcp) return call.mcp->server + "/" + call.mcp->tool;
  if (call.tool_type == "http") {
    std::string method = text("method");
    if (method.empty()) method = "GET";
    // The method is upper-cased in ASCII and defaults to GET, so a method of "post" with url U
    // gives "POST U".
    std::ranges::transform(method, method.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return method + " " + text("url");
  }
  return text("path");
}

Result<void> check_destination(PreparedCall& call, std::stop_token stop) {
  // A call that the operation refuses before sending anything is left to it, so that its
  // refusal keeps its place in the order of faults.
  if (call.tool_type != "http" || !http_arguments_sendable(call.arguments)) return {};
  // The url is taken as present because http_arguments_sendable accepted the arguments; the time
  // limit is the call's own, clamped as timeout_seconds does.
  const std::string* url = string_argument(call.arguments, "url");
  call.destination = PAVONIX_TRY(check_http_destination(
      *url, timeout_seconds(call.arguments, kHttpDefaultTimeoutSeconds, kHttpLongestTimeoutSeconds),
      std::move(stop)));
  return {};
}

Result<std::string> run_prepared_call(const PreparedCall& call,
                                      const sandbox::SandboxPolicy& policy, std::stop_token stop,
                                      mcp::McpHub* hub) {
  // Checked again because the destination check may have waited, and a call prepared earlier may
  // be run after a stop.
  if (stop.stop_requested()) return fail_cancelled();
  return run_operation(call, policy, std::move(stop), hub);
}

Result<std::string> execute_tool_call(const records::ToolCall& call,
                                      const sandbox::SandboxPolicy& policy, const SkillToolMap& map,
                                      std::stop_token stop, mcp::McpHub* hub) {
  if (stop.stop_requested()) return fail_cancelled();
  auto prepared = PAVONIX_TRY(prepare_tool_call(call, policy, map));
  PAVONIX_TRY(check_destination(prepared, stop));
  return run_prepared_call(prepared, policy, std::move(stop), hub);
}

}  // namespace pavonix::tools
