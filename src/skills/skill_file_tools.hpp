// How a skill's files join a turn: a chosen skill that has a folder offers two more tools,
// read_skill_file and run_skill_script, which work in that folder only (tools/skill_files).
#pragma once

#include <vector>

#include "records/skill.hpp"

namespace pavonix::skills {

// The chosen skills, each that has a folder with the two tools after its own. The folder stays
// out of the tools the model sees; the tool map keeps it (tools::build_skill_tool_map).
std::vector<records::Skill> offer_skill_file_tools(std::vector<records::Skill> chosen);

}  // namespace pavonix::skills
