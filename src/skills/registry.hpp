// The in-memory copy of every stored skill that chat turns work from. Filled from the store at
// start-up and kept in step by the code that changes the store, after the store accepted it.
// Beside them, the skills read from folders on disk, replaced as a whole whenever the folders
// are read again; those that read are routed and called like stored ones, after them.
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
  explicit SkillRegistry(std::vector<Skill> skills) : stored_(std::move(skills)) { join(); }

  std::vector<SkillSummary> get_skill_summaries() const;
  // The first skill whose full Unicode lower-case name equals that of `name`; no trimming.
  std::optional<Skill> find_by_name(std::string_view name) const;
  // Appends a stored skill; no check for an existing id.
  void add(Skill skill);
  // Replaces the first entry with the same id in place; adds nothing when there is none.
  void update(Skill skill);
  // Removes every entry with this id.
  void remove(std::string_view id);

  // Replaces the skills from folders (those that do not read too, for the skill list).
  void set_folder_skills(std::vector<records::FolderSkill> found);
  const std::vector<records::FolderSkill>& folder_skills() const { return folder_; }

  // The stored skills, then the folder skills that read. A folder skill named like a stored one
  // is listed as "NAME (from folder)", so the stored one is the one its name finds.
  const std::vector<Skill>& skills() const { return skills_; }

 private:
  void join();

  std::vector<Skill> stored_;
  std::vector<records::FolderSkill> folder_;
  std::vector<Skill> skills_;
};

}  // namespace pavonix::skills
