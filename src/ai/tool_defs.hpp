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
// The definitions of all the skills in order, then those of `servers`, each under its offered
// name (below), so every tool appears and services that insist on unique, well-formed names
// accept the request.
std::vector<ToolDef> skills_to_tool_defs(const std::vector<records::Skill>& skills,
                                         const std::vector<records::Skill>& servers = {});

// Whether the model may be offered a tool under `name` as it is: 1 to 64 of [a-zA-Z0-9_-].
bool is_valid_tool_name(std::string_view name);
// The name each tool of `skills` is offered under, skill by skill and tool by tool: its own name
// when that is valid and no other tool of the list has it; else the skill's short name, "_" and
// the tool's name, cut to 64 characters with a short hash where needed. Then the tools of
// `servers`: each the tools of one MCP server attached to the conversation, as a skill named
// after the server; they always carry its short name ("server_tool"), since many servers name
// their tools alike. Unique within the list; the same lists always give the same names, so a
// call maps back to its tool.
std::vector<std::string> offered_tool_names(const std::vector<records::Skill>& skills,
                                            const std::vector<records::Skill>& servers = {});

// The base system prompt of chat mode for an operating system's display name and a processor
// architecture's name.
std::string chat_base_prompt(std::string_view os, std::string_view arch);
// The base prompt for the system this program was built for.
std::string default_chat_base_prompt();

}  // namespace pavonix::ai
