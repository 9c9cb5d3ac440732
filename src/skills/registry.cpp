#include "skills/registry.hpp"

#include <algorithm>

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

std::optional<Skill> SkillRegistry::find_by_name(std::string_view name) const {
  std::string wanted = platform::to_lower_unicode(name);
  for (const auto& skill : skills_) {
    if (platform::to_lower_unicode(skill.name) == wanted) return skill;
  }
  return std::nullopt;
}

void SkillRegistry::add(Skill skill) {
  skills_.push_back(std::move(skill));
}

void SkillRegistry::update(Skill skill) {
  auto it = std::find_if(skills_.begin(), skills_.end(),
                         [&](const Skill& s) { return s.id == skill.id; });
  if (it != skills_.end()) *it = std::move(skill);
}

void SkillRegistry::remove(std::string_view id) {
  std::erase_if(skills_, [&](const Skill& s) { return s.id == id; });
}

}  // namespace pavonix::skills
