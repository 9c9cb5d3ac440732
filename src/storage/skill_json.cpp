/*
 * Converts skill tools to their stored JSON form and reads tools and skill create or update input
 * from JSON, failing with a message on a malformed member. read_skill_tool is the one tool reader:
 * the create reader requires a tools list of such tools, the update reader accepts an absent list,
 * and both go through read_list. MCP tools are checked twice: the mcp reference needs a non-empty
 * server and tool, and check_mcp_member ties the presence of that reference to the type "mcp".
 */
#include "storage/skill_json.hpp"

#include <fmt/format.h>

namespace pavonix::storage {

using platform::JsonValue;
using platform::OrderedJson;
using records::CreateSkillInput;
using records::SkillTool;
using records::UpdateSkillInput;

namespace {

constexpr std::string_view kMcpType = "mcp";

// Both names are required strings and must also be non-empty, so {"server": "", "tool": "x"} fails
// on the server.
Result<records::McpToolRef> read_mcp_ref(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct McpToolRef"));
  records::McpToolRef ref;
  ref.server = PAVONIX_TRY(obj.required_string("server"));
  ref.tool = PAVONIX_TRY(obj.required_string("tool"));
  if (ref.server.empty()) return fail("`mcp.server` is empty");
  if (ref.tool.empty()) return fail("`mcp.tool` is empty");
  return ref;
}

// An MCP tool names its server and tool in `mcp`, and only an MCP tool does; its parameters
// come from the server, so the definition may leave them out.
Result<void> check_mcp_member(const SkillTool& tool) {
  if (tool.tool_type == kMcpType && !tool.mcp) {
    return fail(fmt::format(
        "tool `{}` of type `mcp` needs `mcp`: {{\"server\": NAME, \"tool\": NAME}}", tool.name));
  }
  if (tool.tool_type != kMcpType && tool.mcp) {
    return fail(fmt::format("tool `{}` has `mcp` but its type is `{}`, not `mcp`", tool.name,
                            tool.tool_type));
  }
  return {};
}

Result<std::vector<SkillTool>> read_skill_tools(const JsonValue& value) {
  return read_list(value, read_skill_tool);
}

// Absent tools give nullopt, which an update reads as keeping the stored list; a present but
// malformed list fails the whole read rather than counting as absent.
Result<std::optional<std::vector<SkillTool>>> optional_tools(const platform::JsonObject& obj) {
  auto value = PAVONIX_TRY(obj.optional("tools"));
  if (!value) return std::nullopt;
  return PAVONIX_TRY(read_skill_tools(*value));
}

Result<std::optional<std::vector<std::string>>> optional_tags(const platform::JsonObject& obj) {
  auto value = PAVONIX_TRY(obj.optional("tags"));
  if (!value) return std::nullopt;
  return PAVONIX_TRY(value->strings());
}

}  // namespace

OrderedJson to_json(const SkillTool& tool) {
  OrderedJson out = OrderedJson::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["toolType"] = tool.tool_type;
  out["parameters"] = OrderedJson(tool.parameters);
  // Absent defaults are written as an explicit null rather than left out, while mcp is written
  // only when the tool has a reference.
  out["defaults"] = tool.defaults ? OrderedJson(*tool.defaults) : OrderedJson(nullptr);
  if (tool.mcp) out["mcp"] = OrderedJson{{"server", tool.mcp->server}, {"tool", tool.mcp->tool}};
  return out;
}

Result<SkillTool> read_skill_tool(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct SkillTool"));
  SkillTool tool;
  tool.name = PAVONIX_TRY(obj.required_string("name"));
  tool.description = PAVONIX_TRY(obj.required_string("description"));
  tool.tool_type = PAVONIX_TRY(obj.required_string("toolType", {"tool_type"}));
  if (auto mcp = PAVONIX_TRY(obj.optional("mcp"))) tool.mcp = PAVONIX_TRY(read_mcp_ref(*mcp));
  // Parameters may be left out when the tool has an mcp member or is of type mcp, and then become
  // JSON null; for every other tool a missing parameters member fails the read.
  if (tool.mcp || tool.tool_type == kMcpType) {
    tool.parameters = PAVONIX_TRY(obj.optional_json("parameters")).value_or(nullptr);
  } else {
    tool.parameters = PAVONIX_TRY(obj.required_json("parameters"));
  }
  tool.defaults = PAVONIX_TRY(obj.optional_json("defaults"));
  // Runs after every member is read, so a tool of type shell that carries mcp reads its parameters
  // as optional yet still fails here.
  PAVONIX_TRY(check_mcp_member(tool));
  return tool;
}

Result<CreateSkillInput> read_create_skill_input(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct CreateSkillInput"));
  CreateSkillInput input;
  input.name = PAVONIX_TRY(obj.required_string("name"));
  input.description = PAVONIX_TRY(obj.required_string("description"));
  input.system_prompt = PAVONIX_TRY(obj.required_string("systemPrompt", {"system_prompt"}));
  // Unlike the update reader, a create input must carry a tools member; parameters and tags stay
  // optional.
  input.tools = PAVONIX_TRY(read_skill_tools(PAVONIX_TRY(obj.required("tools"))));
  input.parameters = PAVONIX_TRY(obj.optional_json("parameters"));
  input.tags = PAVONIX_TRY(optional_tags(obj));
  return input;
}

Result<UpdateSkillInput> read_update_skill_input(const JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct UpdateSkillInput"));
  UpdateSkillInput input;
  // Every member is optional here; an absent one stays nullopt, and update_skill then keeps the
  // stored value.
  input.name = PAVONIX_TRY(obj.optional_string("name"));
  input.description = PAVONIX_TRY(obj.optional_string("description"));
  input.system_prompt = PAVONIX_TRY(obj.optional_string("systemPrompt", {"system_prompt"}));
  input.tools = PAVONIX_TRY(optional_tools(obj));
  input.parameters = PAVONIX_TRY(obj.optional_json("parameters"));
  input.tags = PAVONIX_TRY(optional_tags(obj));
  return input;
}

}  // namespace pavonix::storage
