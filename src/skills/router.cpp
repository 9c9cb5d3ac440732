#include "skills/router.hpp"

#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "skills/prompts.hpp"

namespace pavonix::skills {

std::string build_router_prompt(const std::vector<SkillSummary>& summaries) {
  std::string lines;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += "- ";
    lines += summaries[i].name;
    lines += ": ";
    lines += summaries[i].description;
  }
  return platform::fill_placeholders(kRouterPrompt, {{"{skills_list}", lines}});
}

std::vector<std::string> parse_routed_names(std::string_view answer) {
  auto names = platform::read_json(platform::trim_whitespace(answer),
                                   [](const platform::JsonValue& v) { return v.strings(); });
  return names ? std::move(*names) : std::vector<std::string>{};
}

Result<std::vector<Skill>> route_message(const ai::AiClient& client, const SkillRegistry& registry,
                                         std::string_view message, std::stop_token stop) {
  auto summaries = registry.get_skill_summaries();
  if (summaries.empty()) return std::vector<Skill>{};

  std::vector<records::ChatMessage> messages = {
      records::ChatMessage::system(build_router_prompt(summaries)),
      records::ChatMessage::user(std::string(message))};
  auto answer = PAVONIX_TRY(client.chat_completion(messages, std::nullopt, std::move(stop)));

  std::vector<Skill> chosen;
  for (const auto& name : parse_routed_names(answer.content.value_or(""))) {
    if (auto skill = registry.find_by_name(name)) chosen.push_back(std::move(*skill));
  }
  return chosen;
}

}  // namespace pavonix::skills
