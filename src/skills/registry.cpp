/*
 * Keeps the stored skills and the folder skills in separate lists and rebuilds the merged list,
 * the only one readers see, after every change. add, update, remove and set_folder_skills each
 * finish with join, so skills() and find_by_name never see a half-applied change.
 */
#include "skills/registry.hpp"

#include <algorithm>
#include <set>

#include "platform/text.hpp"

namespace pavonix::skills {

std::vector<SkillSummary> SkillRegistry::get_skill_summaries() const {
  std::vector<SkillSummary> summaries;
  summaries.reserve(skills_.size());
  for (const auto& skill : skills_) {
    summaries.push_back(SkillSummary{skill.id, skill.name, skill.description});
  }
  return summaries;
}

// A linear scan of the merged list, so a stored skill is found before any folder skill of the same
// name.
std::optional<Skill> SkillRegistry::find_by_name(std::string_view name) const {
  std::string wanted = platform::to_lower_unicode(name);
  for (const auto& skill : skills_) {
    if (platform::to_lower_unicode(skill.name) == wanted) return skill;
  }
  return std::nullopt;
}

void SkillRegistry::add(Skill skill) {
  stored_.push_back(std::move(skill));
  join();
}

void SkillRegistry::update(Skill skill) {
  auto it = std::find_if(stored_.begin(), stored_.end(),
                         [&](const Skill& s) { return s.id == skill.id; });
  // An unknown id changes nothing and skips the rebuild.
  if (it == stored_.end()) return;
  *it = std::move(skill);
  join();
}

void SkillRegistry::remove(std::string_view id) {
  std::erase_if(stored_, [&](const Skill& s) { return s.id == id; });
  join();
}

void SkillRegistry::set_folder_skills(std::vector<records::FolderSkill> found) {
  folder_ = std::move(found);
  join();
}

// Rebuilds from scratch each time, so the suffix below is never added twice.
void SkillRegistry::join() {
  skills_ = stored_;
  if (folder_.empty()) return;
  std::set<std::string> stored_names;
  for (const auto& skill : stored_) stored_names.insert(platform::to_lower_unicode(skill.name));
  for (const auto& found : folder_) {
    // A folder entry that failed to read stays in folder_ for the skill list but is never routed
    // or called.
    if (!found.skill) continue;
    Skill skill = *found.skill;
    // Only stored names are checked: two folder skills with the same name both keep it.
    if (stored_names.contains(platform::to_lower_unicode(skill.name))) {
      skill.name += " (from folder)";
    }
    skills_.push_back(std::move(skill));
  }
}

}  // namespace pavonix::skills
