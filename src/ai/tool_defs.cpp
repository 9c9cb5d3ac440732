#include "ai/tool_defs.hpp"

#include <utility>

#include "platform/build_target.hpp"

namespace pavonix::ai {

std::string build_system_prompt(const std::vector<records::Skill>& skills, std::string_view base) {
  std::string prompt(base);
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
    defs.push_back(ToolDef{"function", FunctionDef{tool.name, tool.description, tool.parameters}});
  }
  return defs;
}

std::vector<ToolDef> skills_to_tool_defs(const std::vector<records::Skill>& skills) {
  std::vector<ToolDef> defs;
  for (const auto& skill : skills) {
    auto more = skill_to_tool_defs(skill);
    defs.insert(defs.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  }
  return defs;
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
  return chat_base_prompt(platform::os_display_name(), platform::arch_name());
}

}  // namespace pavonix::ai
