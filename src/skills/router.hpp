// Chooses the stored skills a message needs by asking the model, with one complete request
// that lists every skill's name and description.
#pragma once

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

}  // namespace pavonix::skills
