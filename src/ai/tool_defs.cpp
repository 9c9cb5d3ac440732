/*
 * Builds the system prompt and the tool definitions offered to the model from skills and servers.
 * `offered_tool_names` gives every tool a name, walking skills and then servers. A skill tool
 * keeps its own name when that name is valid and unique among the skills; every other tool gets a
 * "skill_tool" name, hashed when it is too long or taken. `skills_to_tool_defs` walks the same
 * order and takes the names by position, so the two loops must stay in step. `chat_base_prompt`
 * puts the OS and architecture into fixed instructions.
 */
#include "ai/tool_defs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "platform/build_target.hpp"

namespace pavonix::ai {

namespace {

constexpr std::size_t kMaxToolNameLength = 64;
constexpr std::size_t kMaxSkillPrefixLength = 24;

bool is_tool_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The skill's name in lower-case letters and digits, other runs of characters as one "_".
std::string short_skill_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
    // The name stops at 24 characters and trailing underscores are dropped, so "My Skill!" gives
    // "my_skill_" and then "my_skill".
    if (out.size() >= kMaxSkillPrefixLength) break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "skill" : out;
}

std::string sanitized_tool_name(std::string_view name) {
  std::string out;
  // Each character maps to exactly one character, so the length is unchanged and can pass 64.
  for (char c : name) out += is_tool_name_character(c) ? c : '_';
  return out.empty() ? "tool" : out;
}

// FNV-1a: small, stable across runs and builds.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string qualified_tool_name(const records::Skill& skill, const records::SkillTool& tool,
                                const std::set<std::string, std::less<>>& taken) {
  std::string name = short_skill_name(skill.name) + "_" + sanitized_tool_name(tool.name);
  // A name that fits and is free is used as it is, for example "files_read".
  if (name.size() <= kMaxToolNameLength && !taken.contains(name)) return name;
  // Too long, or the same skill's tool twice: a hash of what tells them apart, with a salt
  // that grows until the name is free.
  constexpr std::size_t kHashSuffix = 9;  // "_" and eight hex digits
  // A 55-byte stem plus the 9-byte suffix is 64. A shorter name that is taken keeps all of its
  // bytes as the stem.
  const std::string stem = name.substr(0, kMaxToolNameLength - kHashSuffix);
  // Each salt gives a different key, so the loop ends at the first hash whose name is free.
  for (std::uint32_t salt = 0;; ++salt) {
    // The skill's id and the tool's raw name go into the key, joined by a separator byte so that
    // neighbouring fields cannot run together.
    const std::string key = fmt::format("{}\x1f{}\x1f{}", skill.id, tool.name, salt);
    std::string candidate = fmt::format("{}_{:08x}", stem, fnv1a(key));
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

std::string build_system_prompt(const std::vector<records::Skill>& skills, std::string_view base) {
  std::string prompt(base);
  // Without skills, the base prompt is returned unchanged.
  if (skills.empty()) return prompt;
  prompt += "\n\n# Active Skills\n\n";
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += "## Skill: ";
    prompt += skills[i].name;
    prompt += '\n';
    prompt += skills[i].system_prompt;
  }
  return prompt;
}

std::vector<ToolDef> skill_to_tool_defs(const records::Skill& skill) {
  std::vector<ToolDef> defs;
  defs.reserve(skill.tools.size());
  for (const auto& tool : skill.tools) {
    // These names are passed on as they stand, with no check and no renaming.
    defs.push_back(ToolDef{"function", FunctionDef{tool.name, tool.description, tool.parameters}});
  }
  return defs;
}

std::vector<ToolDef> skills_to_tool_defs(const std::vector<records::Skill>& skills,
                                         const std::vector<records::Skill>& servers) {
  const auto names = offered_tool_names(skills, servers);
  std::vector<ToolDef> defs;
  defs.reserve(names.size());
  std::size_t next = 0;
  // This is the same order that `offered_tool_names` uses, so `names[next]` is this tool's name.
  for (const auto* list : {&skills, &servers}) {
    for (const auto& skill : *list) {
      for (const auto& tool : skill.tools) {
        defs.push_back(
            ToolDef{"function", FunctionDef{names[next++], tool.description, tool.parameters}});
      }
    }
  }
  return defs;
}

bool is_valid_tool_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxToolNameLength &&
         std::ranges::all_of(name, is_tool_name_character);
}

std::vector<std::string> offered_tool_names(const std::vector<records::Skill>& skills,
                                            const std::vector<records::Skill>& servers) {
  // Only skill tools are counted, so a tool name used by two skills is kept by neither.
  std::map<std::string_view, int> uses;
  for (const auto& skill : skills) {
    for (const auto& tool : skill.tools) ++uses[tool.name];
  }
  std::vector<std::string> names;
  std::set<std::string, std::less<>> taken;
  // Names offered as they are come first, so a renamed tool can never take one of them.
  for (const auto& skill : skills) {
    for (const auto& tool : skill.tools) {
      const bool as_is = is_valid_tool_name(tool.name) && uses[tool.name] == 1;
      // An empty string marks a name still to be made in the second pass.
      names.push_back(as_is ? tool.name : std::string());
      if (as_is) taken.insert(tool.name);
    }
  }
  // Server tools are never offered under their own names, so they all start empty.
  for (const auto& server : servers) names.resize(names.size() + server.tools.size());
  std::size_t next = 0;
  for (const auto* list : {&skills, &servers}) {
    for (const auto& skill : *list) {
      for (const auto& tool : skill.tools) {
        std::string& name = names[next++];
        if (name.empty()) name = qualified_tool_name(skill, tool, taken);
        // Each name is added to `taken` so that later hashed names avoid it; adding a name that is
        // already there changes nothing.
        taken.insert(name);
      }
    }
  }
  return names;
}

std::string chat_base_prompt(std::string_view os, std::string_view arch) {
  std::string prompt =
      "You are Pavonix AI, a helpful assistant that can learn and use skills to accomplish tasks.\n"
      "When you have tools available, use them proactively to help the user.\n"
      "Always explain what you're doing and show results clearly.\n"
      "\n"
      "System environment:\n"
      "- Operating System: ";
  prompt += os;
  prompt += " (";
  prompt += arch;
  prompt += ")\n- When executing shell commands, always use commands compatible with ";
  prompt += os;
  prompt +=
      ".\n"
      "- On macOS/Linux use bash/zsh shell commands (ls, cat, grep, etc.); on Windows use "
      "PowerShell or cmd commands (dir, type, findstr, etc.).\n"
      "- Use the correct path separator: \"/\" for macOS/Linux, \"\\\\\" for Windows.\n"
      "\n"
      "Formatting rules:\n"
      "- Use standard Markdown for text formatting.\n"
      "- For math formulas, you MUST use LaTeX syntax with dollar-sign delimiters:\n"
      "  - Inline math: $E = mc^2$\n"
      "  - Block/display math: $$\\int_a^b f(x)\\,dx = F(b) - F(a)$$\n"
      "- NEVER use Unicode math symbols (\u222B, \u2211, \u03C0 etc.) as plain text for "
      "formulas. Always wrap math in $ or $$ delimiters.\n"
      "- NEVER use HTML tags like <sub> or <sup> for math. Use LaTeX: $x_0$, $x^2$.\n"
      "- NEVER put math formulas or equations inside code blocks (```). Code blocks are ONLY "
      "for programming code. Math must ALWAYS use $...$ or $$...$$ delimiters.\n"
      "- For code, use fenced code blocks with language identifier.";
  return prompt;
}

std::string default_chat_base_prompt() {
  // The OS and architecture come from the build target, not from the machine the program runs on.
  return chat_base_prompt(platform::os_display_name(), platform::arch_name());
}

}  // namespace pavonix::ai
