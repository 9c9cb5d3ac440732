/*
 * Reads and writes SKILL.md. read_skill_md checks for UTF-8, normalizes line ends, splits the text
 * at its first two fence lines and parses the front matter with yaml-cpp. FrontMatterReader then
 * walks the members into a SkillDocument, collecting warnings, and the first refusal ends the
 * read. Refusals and warnings share the form "SKILL.md line N: ...", with N counted over the whole
 * file. write_skill_md emits the members in a fixed order and quotes values that could read back
 * as something other than text. It lays out the body so that reading the output trims it back to
 * the same body.
 */
#include "skillfiles/skill_md.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace pavonix::skillfiles {

namespace {

constexpr std::string_view kFence = "---";
// The front matter's YAML begins on the file's second line; yaml-cpp counts lines from 0.
constexpr int kYamlFirstLine = 2;

Error refusal(int line, std::string_view text) {
  return Error(fmt::format("{} line {}: {}", kSkillFileName, line, text),
               ErrorKind::invalid_argument);
}

std::string warning(int line, std::string_view text) {
  return fmt::format("{} line {}: {}", kSkillFileName, line, text);
}

int line_of(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? 1 : mark.line + kYamlFirstLine;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Windows line ends read as plain ones, and a byte-order mark is no part of the text.
std::string normalized(std::string_view text) {
  // The mark is dropped only at the very start. Only a CR directly before an LF is removed; a lone
  // CR stays.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// A fence is exactly three hyphens at the line's start, followed only by spaces or tabs: "---  "
// is a fence, while "----" and " ---" are not.
bool is_fence(std::string_view line) {
  if (!line.starts_with(kFence)) return false;
  return is_blank(line.substr(kFence.size()));
}

// Drops whole blank lines at both ends but keeps inner blank lines and the first kept line's
// indentation. For example, "\n\n# Title\nText\n\n" becomes "# Title\nText", and all-blank text
// becomes empty.
std::string_view without_blank_lines_around(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (!is_blank(text.substr(0, end))) break;
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  while (!text.empty()) {
    const auto start = text.rfind('\n');
    if (!is_blank(start == std::string_view::npos ? text : text.substr(start + 1))) break;
    if (start == std::string_view::npos) return {};
    text = text.substr(0, start);
  }
  return text;
}

struct Parts {
  std::string yaml;
  std::string body;
};

// The first line must be a fence, and the first later fence closes the front matter; the YAML is
// everything between, possibly nothing. The loop runs up to pos == size, so a last line without a
// newline is still checked.
Result<Parts> split_front_matter(std::string_view text) {
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || !is_fence(text.substr(0, first_end))) {
    return std::unexpected(refusal(1, "no front matter: the file must begin with a line `---`"));
  }
  std::size_t start = first_end + 1;
  for (std::size_t pos = start; pos <= text.size();) {
    const auto end = text.find('\n', pos);
    const auto line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (is_fence(line)) {
      Parts parts{std::string(text.substr(start, pos - start)), ""};
      // The body starts at the newline that ends the closing fence, so a closing fence on the last
      // line without a newline leaves the body empty.
      if (end != std::string_view::npos) parts.body = without_blank_lines_around(text.substr(end));
      return parts;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::unexpected(refusal(1, "the front matter is not closed by a line `---`"));
}

Result<YAML::Node> parse_yaml(const std::string& yaml) {
  try {
    // Empty front matter loads as a null node, which read() lets through to the "name is missing"
    // refusal.
    return YAML::Load(yaml);
  } catch (const YAML::Exception& ex) {
    const int line = ex.mark.is_null() ? 1 : ex.mark.line + kYamlFirstLine;
    return std::unexpected(
        refusal(line, fmt::format("the front matter is not valid YAML: {}", ex.msg)));
  }
}

const char* shape_of(const YAML::Node& node) {
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a map";
  return "empty";
}

// The front matter's members, read one by one into the document.
class FrontMatterReader {
 public:
  FrontMatterReader(ReadSkillDocument& out, std::optional<std::string_view> folder_name)
      : out_(out), folder_name_(folder_name) {}

  Result<void> read(const YAML::Node& root) {
    if (!root.IsNull() && !root.IsMap()) {
      return std::unexpected(
          refusal(line_of(root), "the front matter must be a map of members (`name: ...`)"));
    }
    if (root.IsMap()) {
      for (const auto& member : root) PAVONIX_TRY(read_member(member.first, member.second));
    }
    if (!seen_.contains("name")) return std::unexpected(refusal(1, "name is missing"));
    if (!seen_.contains("description")) {
      return std::unexpected(refusal(1, "description is missing"));
    }
    return {};
  }

 private:
  // Member names match exactly, so "Name" is warned about as unknown and name then counts as
  // missing. Any name given twice is refused, even an unknown one.
  Result<void> read_member(const YAML::Node& key, const YAML::Node& value) {
    const int line = line_of(key);
    if (!key.IsScalar()) {
      warn(line, "a member whose name is not text is ignored");
      return {};
    }
    const std::string name = key.Scalar();
    if (!seen_.insert(name).second) {
      return std::unexpected(refusal(line, fmt::format("{} is given twice", name)));
    }
    if (name == "name") return read_name(line, value);
    if (name == "description") return read_description(line, value);
    if (name == "license") {
      doc().license = optional_text(line, name, value);
    } else if (name == "compatibility") {
      read_compatibility(line, value);
    } else if (name == "metadata") {
      read_metadata(line, value);
    } else if (name == "allowed-tools") {
      read_allowed_tools(line, value);
    } else {
      warn(line, fmt::format("unknown front-matter member `{}` is ignored", name));
    }
    return {};
  }

  // Required text: present, text, not empty.
  Result<std::string> required_text(int line, std::string_view name, const YAML::Node& value) {
    if (value.IsNull()) return std::unexpected(refusal(line, fmt::format("{} is missing", name)));
    if (!value.IsScalar()) {
      return std::unexpected(
          refusal(line, fmt::format("{} must be text, not {}", name, shape_of(value))));
    }
    if (is_blank(value.Scalar())) {
      return std::unexpected(refusal(line, fmt::format("{} is empty", name)));
    }
    return value.Scalar();
  }

  std::optional<std::string> optional_text(int line, std::string_view name,
                                           const YAML::Node& value) {
    // A member with no value, such as "license:", is treated as absent rather than warned about.
    if (value.IsNull()) return std::nullopt;
    if (!value.IsScalar()) {
      warn(line, fmt::format("{} must be text, not {}; it is ignored", name, shape_of(value)));
      return std::nullopt;
    }
    return value.Scalar();
  }

  Result<void> read_name(int line, const YAML::Node& value) {
    doc().name = PAVONIX_TRY(required_text(line, "name", value));
    doc().name_line = line;
    // Both checks only warn. The comparison with the folder's name is exact and case-sensitive, so
    // "My-Skill" in a folder "my-skill" warns.
    if (!is_valid_skill_name(doc().name)) {
      warn(line, fmt::format("name `{}` breaks the naming rule (1 to 64 lower-case letters, "
                             "digits and single hyphens, none at either end)",
                             doc().name));
    }
    if (folder_name_ && *folder_name_ != doc().name) {
      warn(line,
           fmt::format("name `{}` differs from the folder's name `{}`", doc().name, *folder_name_));
    }
    return {};
  }

  Result<void> read_description(int line, const YAML::Node& value) {
    doc().description = PAVONIX_TRY(required_text(line, "description", value));
    // Counted in code points, not bytes: 1024 copies of "é" (2048 bytes) pass, while 1025 are
    // refused.
    if (character_count(doc().description) > kMaxDescriptionCharacters) {
      return std::unexpected(refusal(line, fmt::format("description is longer than {} characters",
                                                       kMaxDescriptionCharacters)));
    }
    return {};
  }

  void read_compatibility(int line, const YAML::Node& value) {
    doc().compatibility = optional_text(line, "compatibility", value);
    if (doc().compatibility &&
        character_count(*doc().compatibility) > kMaxCompatibilityCharacters) {
      warn(line,
           fmt::format("compatibility is longer than {} characters", kMaxCompatibilityCharacters));
    }
  }

  void read_metadata(int line, const YAML::Node& value) {
    if (value.IsNull()) return;
    if (!value.IsMap()) {
      warn(line, "metadata is not a map of strings; it is ignored");
      return;
    }
    // Each entry stands alone: a nested list or map under one key drops only that key, and every
    // kept entry keeps its own line.
    for (const auto& entry : value) {
      const int entry_line = line_of(entry.first);
      if (!entry.first.IsScalar()) {
        warn(entry_line, "metadata holds a member whose name is not text; it is ignored");
        continue;
      }
      if (!entry.second.IsScalar()) {
        warn(entry_line,
             fmt::format("metadata `{}` is not a string; it is ignored", entry.first.Scalar()));
        continue;
      }
      doc().metadata.push_back({entry.first.Scalar(), entry.second.Scalar(), entry_line});
    }
  }

  // A text of names separated by spaces; a list of names is taken too.
  void read_allowed_tools(int line, const YAML::Node& value) {
    if (value.IsScalar()) {
      doc().allowed_tools = value.Scalar();
      return;
    }
    // Items are joined with single spaces, so ["Read", "Bash"] becomes "Read Bash". One non-text
    // item drops the whole list and leaves allowed_tools unset, while an empty list sets an empty
    // text.
    if (value.IsSequence()) {
      std::string joined;
      for (const auto& item : value) {
        if (!item.IsScalar()) {
          warn(line, "allowed-tools must be tool names separated by spaces; it is ignored");
          return;
        }
        if (!joined.empty()) joined += ' ';
        joined += item.Scalar();
      }
      doc().allowed_tools = joined;
      return;
    }
    // A map is warned about, while a member with no value leaves allowed_tools unset without a
    // warning.
    if (!value.IsNull()) {
      warn(line, "allowed-tools must be tool names separated by spaces; it is ignored");
    }
  }

  void warn(int line, std::string_view text) { out_.warnings.push_back(warning(line, text)); }
  SkillDocument& doc() { return out_.document; }

  ReadSkillDocument& out_;
  std::optional<std::string_view> folder_name_;
  std::set<std::string> seen_;
};

// Plain texts that other YAML readers take for something else: booleans and nulls of YAML 1.1
// ("yes", "off", "~"), and numbers ("007", "1.0", "-3e2").
bool reads_as_other_type(std::string_view value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::string_view kWords[] = {"y",     "yes",  "n",     "no",   "true",
                                                "false", "on",   "off",   "null", "~",
                                                ".nan",  ".inf", "-.inf", "+.inf"};
  if (std::ranges::find(kWords, lower) != std::end(kWords)) return true;
  if (value.empty()) return false;
  const char first = value.front();
  // Any text that starts with a digit, sign or dot counts, so "1st try" and "-v" are quoted too.
  return (first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.';
}

// Writes a text value. JSON (kept in metadata) reads best between single quotes, without
// escaped double quotes; texts other readers would not take for text are quoted too.
void write_text(YAML::Emitter& yaml, const std::string& value) {
  // Quoting is decided only for one-line values; a multi-line value is left to the emitter's own
  // style even when it holds JSON.
  const bool one_line = value.find('\n') == std::string::npos;
  const bool json = value.starts_with('[') || value.starts_with('{');
  // YAML::SingleQuoted applies only to the next value, so "yes" is written 'yes' and ["a"] is
  // written '["a"]'.
  if (one_line && (json || reads_as_other_type(value))) yaml << YAML::SingleQuoted;
  yaml << value;
}

}  // namespace

Result<ReadSkillDocument> read_skill_md(std::string_view text,
                                        std::optional<std::string_view> folder_name) {
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(
        Error(fmt::format("{} is not UTF-8 text", kSkillFileName), ErrorKind::invalid_argument));
  }
  const std::string plain = normalized(text);
  auto parts = PAVONIX_TRY(split_front_matter(plain));
  auto root = PAVONIX_TRY(parse_yaml(parts.yaml));
  ReadSkillDocument out;
  PAVONIX_TRY(FrontMatterReader(out, folder_name).read(root));
  out.document.body = std::move(parts.body);
  return out;
}

std::string write_skill_md(const SkillDocument& document) {
  YAML::Emitter yaml;
  yaml << YAML::BeginMap;
  const auto member = [&](const char* key, const std::string& value) {
    yaml << YAML::Key << key << YAML::Value;
    write_text(yaml, value);
  };
  member("name", document.name);
  member("description", document.description);
  if (document.license) member("license", *document.license);
  if (document.compatibility) member("compatibility", *document.compatibility);
  if (document.allowed_tools) member("allowed-tools", *document.allowed_tools);
  if (!document.metadata.empty()) {
    yaml << YAML::Key << "metadata" << YAML::Value << YAML::BeginMap;
    for (const auto& entry : document.metadata) {
      yaml << YAML::Key << entry.key << YAML::Value;
      write_text(yaml, entry.value);
    }
    yaml << YAML::EndMap;
  }
  yaml << YAML::EndMap;

  // The body follows a blank line, which reading trims away again. A body "Do X" gives
  // "---\n...\n---\n\nDo X\n"; the text after the closing fence, "\n\nDo X\n", trims back to "Do
  // X".
  std::string out = fmt::format("{}\n{}\n{}\n", kFence, yaml.c_str(), kFence);
  if (!document.body.empty()) out += fmt::format("\n{}\n", document.body);
  return out;
}

bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameCharacters) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string_view::npos) return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Each byte that is not an ASCII letter or digit, including each byte of a non-ASCII letter,
// becomes at most one hyphen. No hyphen is added before the first kept character: "My Skill_v2!"
// gives "my-skill-v2-", and dropping the trailing hyphen leaves "my-skill-v2". The cut at 64
// happens before trailing hyphens are removed.
std::string valid_skill_name(std::string_view name) {
  const std::string lower = platform::to_lower_unicode(name);
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  if (out.size() > kMaxNameCharacters) out.resize(kMaxNameCharacters);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("skill") : out;
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace pavonix::skillfiles
