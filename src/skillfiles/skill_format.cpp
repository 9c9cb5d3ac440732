/*
 * Maps between a parsed SKILL.md document and the skill records. Standard front matter fields map
 * one to one. What the front matter cannot hold (the exact name, a blank or over-long description,
 * tools, tags and parameters) travels as metadata members prefixed pavonix-, which
 * document_from_skill writes and skill_input_from_document reads back. All other metadata passes
 * through as plain key and value.
 */
#include "skillfiles/skill_format.hpp"

#include <fmt/format.h>

#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "storage/skill_json.hpp"

namespace pavonix::skillfiles {

namespace {

constexpr std::string_view kOwnPrefix = "pavonix-";
constexpr std::string_view kName = "pavonix-name";
constexpr std::string_view kDescription = "pavonix-description";
constexpr std::string_view kTools = "pavonix-tools";
constexpr std::string_view kTags = "pavonix-tags";
constexpr std::string_view kParameters = "pavonix-parameters";

Error refusal(const MetadataEntry& entry, std::string_view what, std::string_view why) {
  return Error(fmt::format("{} line {}: metadata {} is not {}: {}", kSkillFileName, entry.line,
                           entry.key, what, why),
               ErrorKind::invalid_argument);
}

Result<void> read_own_member(const MetadataEntry& entry, records::CreateSkillInput& input,
                             std::vector<std::string>& warnings) {
  using platform::JsonValue;
  if (entry.key == kName) {
    // Only this member is checked for emptiness; an empty pavonix-description is taken as it
    // stands.
    if (entry.value.empty()) return std::unexpected(refusal(entry, "a name", "it is empty"));
    input.name = entry.value;
  } else if (entry.key == kDescription) {
    input.description = entry.value;
  } else if (entry.key == kTools) {
    auto tools = platform::read_json(entry.value, [](const JsonValue& v) {
      return platform::read_list(v, storage::read_skill_tool);
    });
    if (!tools) return std::unexpected(refusal(entry, "a tool list", tools.error().message));
    input.tools = std::move(*tools);
  } else if (entry.key == kTags) {
    auto tags = platform::read_json(entry.value, [](const JsonValue& v) { return v.strings(); });
    if (!tags) {
      return std::unexpected(refusal(entry, "a JSON list of strings", tags.error().message));
    }
    input.tags = std::move(*tags);
  } else if (entry.key == kParameters) {
    auto parameters = platform::JsonDocument::parse(entry.value);
    if (!parameters) return std::unexpected(refusal(entry, "JSON", parameters.error().message));
    // Any JSON value is accepted for parameters, unlike tools and tags, whose shape is checked.
    input.parameters = parameters->value();
  } else {
    // An unknown pavonix- member is only warned about, so a file with members this code does not
    // know still loads.
    warnings.push_back(fmt::format("{} line {}: unknown metadata member `{}` is ignored",
                                   kSkillFileName, entry.line, entry.key));
  }
  return {};
}

}  // namespace

Result<records::CreateSkillInput> skill_input_from_document(const SkillDocument& document,
                                                            std::vector<std::string>& warnings) {
  records::CreateSkillInput input;
  input.name = document.name;
  input.description = document.description;
  input.system_prompt = document.body;
  input.license = document.license;
  input.compatibility = document.compatibility;
  input.allowed_tools = document.allowed_tools;
  // Members are read after the front matter fields are copied, so pavonix-name and
  // pavonix-description replace the front matter's name and description. A repeated ordinary key
  // keeps its last value, and the first bad pavonix- member refuses the whole document.
  for (const auto& entry : document.metadata) {
    if (entry.key.starts_with(kOwnPrefix)) {
      PAVONIX_TRY(read_own_member(entry, input, warnings));
    } else {
      input.metadata[entry.key] = entry.value;
    }
  }
  return input;
}

SkillDocument document_from_skill(const records::Skill& skill) {
  SkillDocument document;
  document.name = valid_skill_name(skill.name);
  document.description = skill.description;
  document.body = skill.system_prompt;
  document.license = skill.license;
  document.compatibility = skill.compatibility;
  document.allowed_tools = skill.allowed_tools;
  for (const auto& [key, value] : skill.metadata) document.metadata.push_back({key, value, 0});

  auto own = [&](std::string_view key, std::string value) {
    document.metadata.push_back({std::string(key), std::move(value), 0});
  };
  // The exact name is carried whenever it is non-empty, because the front matter holds only its
  // valid form.
  if (!skill.name.empty()) own(kName, skill.name);
  // The front matter's description must be 1 to 1024 characters; the whole one travels apart.
  const bool blank = platform::trim_whitespace(skill.description).empty();
  // Example, with the 1024 limit stated above: a 1500-character description puts its first 1024
  // characters in the front matter and the whole text in pavonix-description. A blank one puts the
  // skill's name in the front matter and keeps the blank original in pavonix-description.
  if (blank || character_count(skill.description) > kMaxDescriptionCharacters) {
    document.description =
        blank ? skill.name
              : std::string(platform::utf8_prefix(skill.description, kMaxDescriptionCharacters));
    own(kDescription, skill.description);
  }
  if (!skill.tools.empty()) {
    platform::OrderedJson tools = platform::OrderedJson::array();
    for (const auto& tool : skill.tools) tools.push_back(storage::to_json(tool));
    own(kTools, platform::to_compact(tools));
  }
  if (!skill.tags.empty()) own(kTags, platform::to_compact(platform::Json(skill.tags)));
  if (skill.parameters) own(kParameters, platform::to_compact(*skill.parameters));
  return document;
}

}  // namespace pavonix::skillfiles
