// SKILL.md, the file at the top of a skill folder in the open skill format: YAML front matter
// between two `---` lines (name, description, license, compatibility, metadata, allowed-tools),
// then the instructions in Markdown. Read with every problem named by its line, and written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pavonix::skillfiles {

inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::size_t kMaxNameCharacters = 64;
inline constexpr std::size_t kMaxDescriptionCharacters = 1024;
inline constexpr std::size_t kMaxCompatibilityCharacters = 500;

// One member of the front matter's `metadata` map, with the line it stands on.
struct MetadataEntry {
  std::string key;
  std::string value;
  int line = 0;
  bool operator==(const MetadataEntry&) const = default;
};

struct SkillDocument {
  std::string name;
  std::string description;
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  // The format's `allowed-tools`: tool names separated by spaces.
  std::optional<std::string> allowed_tools;
  // In the order written.
  std::vector<MetadataEntry> metadata;
  // The instructions, without the blank lines before and after them.
  std::string body;
  // Where `name` stands (reading only).
  int name_line = 0;
  bool operator==(const SkillDocument&) const = default;
};

struct ReadSkillDocument {
  SkillDocument document;
  // What the format asks for but other programs are lenient about; the import goes on.
  std::vector<std::string> warnings;
};

// Reads SKILL.md. Refused (the error's text names the line): no front matter, YAML that does not
// parse, a missing or empty name or description, a description over 1024 characters. Warned
// about: a name that breaks the naming rule or differs from `folder_name` (when known), unknown
// members, a compatibility over 500 characters, metadata that is not a map of strings.
Result<ReadSkillDocument> read_skill_md(std::string_view text,
                                        std::optional<std::string_view> folder_name);

// SKILL.md for `document` (its name_line is not used): the front matter members in the order
// name, description, license, compatibility, allowed-tools, metadata, then the body.
std::string write_skill_md(const SkillDocument& document);

// 1 to 64 characters of lower-case letters, digits and single hyphens, none at either end.
bool is_valid_skill_name(std::string_view name);

// `name` made valid: lower-case, every run of other characters one hyphen, no hyphen at either
// end, cut at 64 characters; "skill" when nothing is left.
std::string valid_skill_name(std::string_view name);

// Characters (code points) of UTF-8 text.
std::size_t character_count(std::string_view text);

}  // namespace pavonix::skillfiles
