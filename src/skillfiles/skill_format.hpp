// How a Pavonix skill and a SKILL.md document map onto each other. The format's name,
// description and body are the skill's name, description and system prompt; what the format has
// no place for travels in `metadata` under members of Pavonix's own:
//   pavonix-name         the name as typed (the front matter's name must be lower-case and hyphens)
//   pavonix-description  the description, when the front matter could not hold it (over 1024
//                        characters, or empty)
//   pavonix-tools        the tool list, compact JSON in the form the skill commands use
//   pavonix-tags         the tags, a JSON list of strings
//   pavonix-parameters   the parameters, JSON
// license, compatibility, allowed-tools and the other metadata are kept as they are.
#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"
#include "records/skill.hpp"
#include "skillfiles/skill_md.hpp"

namespace pavonix::skillfiles {

// The skill a document describes (has_files left false). A pavonix-* member that does not read
// is refused with its line; an unknown pavonix-* member is dropped with a warning.
Result<records::CreateSkillInput> skill_input_from_document(const SkillDocument& document,
                                                            std::vector<std::string>& warnings);

// The document that describes `skill`; its name is the valid form of the skill's name.
SkillDocument document_from_skill(const records::Skill& skill);

}  // namespace pavonix::skillfiles
