// The in-memory copy of every stored skill that chat turns work from. Filled from the store at
// start-up and kept in step by the code that changes the store, after the store accepted it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/skill.hpp"

namespace pavonix::skills {

using records::Skill;
using records::SkillSummary;

class SkillRegistry {
 public:
  SkillRegistry() = default;
  // Keeps the given order (the store's: most recently updated first).
  explicit SkillRegistry(std::vector<Skill> skills) : skills_(std::move(skills)) {}

  std::vector<SkillSummary> get_skill_summaries() const;
  // The first skill whose full Unicode lower-case name equals that of `name`; no trimming.
  std::optional<Skill> find_by_name(std::string_view name) const;
  // Appends; no check for an existing id.
  void add(Skill skill);
  // Replaces the first entry with the same id in place; adds nothing when there is none.
  void update(Skill skill);
  // Removes every entry with this id.
  void remove(std::string_view id);

  const std::vector<Skill>& skills() const { return skills_; }

 private:
  std::vector<Skill> skills_;
};

}  // namespace pavonix::skills
