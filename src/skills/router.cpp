/*
 * Chooses skills for a message in two ways. route_message asks the model once with every skill's
 * name and description, parses its answer as a JSON array of names, and maps each name back
 * through the registry. find_called_skill needs no model: a leading slash followed by a skill's
 * name, or its hyphenated form, picks that skill directly.
 */
#include "skills/router.hpp"

#include <algorithm>

#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "skills/prompts.hpp"

namespace pavonix::skills {

namespace {

// ASCII white space only; any other space character counts as part of a word.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading, trailing and repeated white space yields no empty words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

// Where a name that follows the `/` can end: after each of its first `max_words` words.
std::vector<std::size_t> name_ends(std::string_view text, std::size_t max_words) {
  std::vector<std::size_t> ends;
  std::size_t pos = 0;
  while (ends.size() < max_words && pos < text.size()) {
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    if (pos > 0) ends.push_back(pos);
    while (pos < text.size() && is_space(text[pos])) ++pos;
  }
  return ends;
}

// The two forms a skill is called by.
struct CallForms {
  std::string lower;
  std::string hyphenated;
};

}  // namespace

// Lines are joined by newlines with none trailing; an empty description still gives "- name: ".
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

// Text that does not parse as an array of strings yields an empty list, not an error.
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
  // A failed or cancelled request returns its error at once, before any name is parsed.
  auto answer = PAVONIX_TRY(client.chat_completion(messages, std::nullopt, std::move(stop)));

  std::vector<Skill> chosen;
  // A reply without content is read as empty text, which parses to no names.
  for (const auto& name : parse_routed_names(answer.content.value_or(""))) {
    if (auto skill = registry.find_by_name(name)) chosen.push_back(std::move(*skill));
  }
  return chosen;
}

std::string hyphenated_skill_name(std::string_view name) {
  std::string joined;
  for (auto word : words_of(name)) {
    if (!joined.empty()) joined += '-';
    joined += word;
  }
  return platform::to_lower_unicode(joined);
}

std::optional<SkillCall> find_called_skill(const SkillRegistry& registry,
                                           std::string_view message) {
  if (!message.starts_with('/')) return std::nullopt;
  const auto& skills = registry.skills();
  // The word count of the longest name bounds how many candidate name ends are tried.
  std::size_t max_words = 1;
  std::vector<CallForms> forms;
  forms.reserve(skills.size());
  for (const auto& skill : skills) {
    max_words = std::max(max_words, words_of(skill.name).size());
    forms.push_back({platform::to_lower_unicode(skill.name), hyphenated_skill_name(skill.name)});
  }
  const std::string_view text = message.substr(1);
  const auto ends = name_ends(text, max_words);
  // The longest name wins: "/Weather Report today" calls "Weather Report" before "Weather".
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
    // For "/Weather Report today", text is "Weather Report today" and max_words is 2, so ends are
    // {7, 14}; "weather report" at 14 is tried before "weather" at 7.
    const std::string typed = platform::to_lower_unicode(text.substr(0, *end));
    for (std::size_t i = 0; i < skills.size(); ++i) {
      // Among skills sharing a form, the first in registry order wins, so stored skills come
      // before folder skills.
      if (forms[i].lower != typed && forms[i].hyphenated != typed) continue;
      // Skips the single character after the name; min keeps substr in range when the name ends
      // the text.
      std::string_view rest = text.substr(std::min(*end + 1, text.size()));
      // A bare call leaves nothing to answer: the model gets the text as typed.
      if (platform::trim_whitespace(rest).empty()) rest = message;
      return SkillCall{skills[i], rest};
    }
  }
  return std::nullopt;
}

}  // namespace pavonix::skills
