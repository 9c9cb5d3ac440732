// The `skills` table: skills created, read, listed, updated and deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/skill.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

Result<records::Skill> create_skill(Pool& pool, const records::CreateSkillInput& input);
Result<records::Skill> get_skill(Pool& pool, std::string_view id);
// Most recently updated first.
Result<std::vector<records::Skill>> list_skills(Pool& pool);
Result<std::vector<records::Skill>> load_all_skills(Pool& pool);
Result<records::Skill> update_skill(Pool& pool, std::string_view id,
                                    const records::UpdateSkillInput& input);
// Overwrites every field of the skill with `input` (tags always stored as an array) and raises
// its version by one, in one transaction: an import that replaces a skill of the same name.
Result<records::Skill> replace_skill(Pool& pool, std::string_view id,
                                     const records::CreateSkillInput& input);
// Deleting an id that has no row is not an error.
Result<void> delete_skill(Pool& pool, std::string_view id);

}  // namespace pavonix::storage
