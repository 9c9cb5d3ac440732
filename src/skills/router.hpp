// Chooses the stored skills a message needs by asking the model, with one complete request
// that lists every skill's name and description.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.hpp"
#include "skills/registry.hpp"

namespace pavonix::skills {

// The router's prompt with one "- name: description" line per skill.
std::string build_router_prompt(const std::vector<SkillSummary>& summaries);

// The names in the model's answer when it is exactly a JSON array of strings (after trimming
// white space); anything else (prose, a fenced array, an object) names none.
std::vector<std::string> parse_routed_names(std::string_view answer);

// The chosen skills in the model's order, each looked up by name without regard to letter
// case; unknown names are skipped and repeated names repeat. With no skills stored no request
// is made. Only the model request can fail, with the client's text (or as cancelled by `stop`).
Result<std::vector<Skill>> route_message(const ai::AiClient& client, const SkillRegistry& registry,
                                         std::string_view message, std::stop_token stop = {});

// A message that calls a skill by name ("/weather-report what about Paris?"): that skill, and
// the text the model is given in place of the message.
struct SkillCall {
  Skill skill;
  std::string_view message;
};

// `name` lower-cased (full Unicode) with each run of white space made one hyphen: the form a
// skill is called by when its name has spaces ("Weather Report" -> "weather-report").
std::string hyphenated_skill_name(std::string_view name);

// The skill that `message` calls: `/` at its very start, then the longest skill name (or its
// hyphenated form) that matches without regard to letter case and is followed by white space or
// the end. The message that remains is what follows the name and one white-space character; a
// bare `/name` keeps the whole text, so the model never gets an empty message. Anything else
// (no `/`, a name of no skill) calls none and is routed as usual.
std::optional<SkillCall> find_called_skill(const SkillRegistry& registry, std::string_view message);

}  // namespace pavonix::skills
