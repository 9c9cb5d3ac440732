// The JSON forms of skill definitions: the stored form of a skill's tools (also what the page
// and the learner read), and the readers of skill input from the page or a taught definition.
#pragma once

#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "records/skill.hpp"

namespace pavonix::storage {

// "name", "description", "toolType", "parameters", "defaults" (null when absent), and for a tool
// of type "mcp" "mcp": {"server", "tool"}.
platform::OrderedJson to_json(const records::SkillTool& tool);

// Input readers; "tool_type" and "system_prompt" are accepted beside the camel-case names. A tool
// of type "mcp" needs `mcp` (and may leave `parameters` out); no other tool may have it.
Result<records::SkillTool> read_skill_tool(const platform::JsonValue& value);
Result<records::CreateSkillInput> read_create_skill_input(const platform::JsonValue& value);
Result<records::UpdateSkillInput> read_update_skill_input(const platform::JsonValue& value);

}  // namespace pavonix::storage
