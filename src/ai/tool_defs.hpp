// How the chosen skills shape a chat request: their prompts are appended to the system prompt
// and their tools are offered as tool definitions. Pure functions; none can fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/client.hpp"
#include "records/skill.hpp"

namespace pavonix::ai {

// The base prompt unchanged when there are no skills; otherwise the base prompt, a blank line,
// "# Active Skills", a blank line and one "## Skill: <name>\n<prompt>" section per skill,
// sections separated by a blank line. Names and prompts are inserted as stored.
std::string build_system_prompt(const std::vector<records::Skill>& skills, std::string_view base);

// One "function" definition per tool of the skill, in order, with the tool's name, description
// and parameters as they are (null included). A tool's type and defaults stay hidden.
std::vector<ToolDef> skill_to_tool_defs(const records::Skill& skill);
// The definitions of all the skills in order; tools of the same name all appear.
std::vector<ToolDef> skills_to_tool_defs(const std::vector<records::Skill>& skills);

// The base system prompt of chat mode for an operating system's display name and a processor
// architecture's name.
std::string chat_base_prompt(std::string_view os, std::string_view arch);
// The base prompt for the system this program was built for.
std::string default_chat_base_prompt();

}  // namespace pavonix::ai
