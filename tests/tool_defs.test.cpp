/*
 * Tests how the chat system prompt and tool definitions are built from skills: the exact base
 * prompt, the same prompt with the running system's names, the skill sections appended to it, the
 * function definitions offered to the model, and how offered tool names are made valid and unique.
 * tool() and skill() build minimal records for the tables.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include <algorithm>

#include "ai/tool_defs.hpp"
#include "platform/build_target.hpp"

namespace pavonix::ai {
namespace {

// The chat prompt for macOS on Apple silicon, written out in full.
constexpr std::string_view kMacPrompt =
    R"PROMPT(You are Pavonix AI, a helpful assistant that can learn and use skills to accomplish tasks.
When you have tools available, use them proactively to help the user.
Always explain what you're doing and show results clearly.

System environment:
- Operating System: macOS (aarch64)
- When executing shell commands, always use commands compatible with macOS.
- On macOS/Linux use bash/zsh shell commands (ls, cat, grep, etc.); on Windows use PowerShell or cmd commands (dir, type, findstr, etc.).
- Use the correct path separator: "/" for macOS/Linux, "\\" for Windows.

Formatting rules:
- Use standard Markdown for text formatting.
- For math formulas, you MUST use LaTeX syntax with dollar-sign delimiters:
  - Inline math: $E = mc^2$
  - Block/display math: $$\int_a^b f(x)\,dx = F(b) - F(a)$$
- NEVER use Unicode math symbols (∫, ∑, π etc.) as plain text for formulas. Always wrap math in $ or $$ delimiters.
- NEVER use HTML tags like <sub> or <sup> for math. Use LaTeX: $x_0$, $x^2$.
- NEVER put math formulas or equations inside code blocks (```). Code blocks are ONLY for programming code. Math must ALWAYS use $...$ or $$...$$ delimiters.
- For code, use fenced code blocks with language identifier.)PROMPT";

// Every test tool is a shell tool with the same defaults; only the name, the description and the
// parameters vary, and these are what the definitions expose.
records::SkillTool tool(const std::string& name, Json parameters) {
  return records::SkillTool{name, "desc of " + name, "shell", std::move(parameters),
                            Json{{"command", "ls"}}};
}

// The id is "id-" plus the name and the description is "about " plus the name, so records differ
// only by what the caller passes.
records::Skill skill(std::string name, std::string prompt,
                     std::vector<records::SkillTool> tools = {}) {
  records::Skill s;
  s.id = "id-" + name;
  s.name = std::move(name);
  s.description = "about " + s.name;
  s.system_prompt = std::move(prompt);
  s.tools = std::move(tools);
  return s;
}

TEST(ToolDefs, ChatBasePromptIsExact) {
  EXPECT_EQ(chat_base_prompt("macOS", "aarch64"), kMacPrompt);

  const std::string prompt = chat_base_prompt("macOS", "aarch64");
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 18);  // 19 lines, no final LF
  // The three symbols, by their code points' UTF-8 bytes.
  EXPECT_NE(prompt.find("(\xE2\x88\xAB, \xE2\x88\x91, \xCF\x80 etc.)"), std::string::npos);
  // The raw string holds two backslash characters there; this ordinary literal needs four escapes
  // to spell the same two.
  EXPECT_NE(prompt.find("separator: \"/\" for macOS/Linux, \"\\\\\" for Windows."),
            std::string::npos);
  // Likewise each single backslash of the integral is doubled here, and the formula ends its line.
  EXPECT_NE(prompt.find("$$\\int_a^b f(x)\\,dx = F(b) - F(a)$$\n"), std::string::npos);
}

TEST(ToolDefs, ChatBasePromptNamesTheSystemItRunsOn) {
  const std::string linux_prompt = chat_base_prompt("Linux", "x86_64");
  EXPECT_NE(linux_prompt.find("\n- Operating System: Linux (x86_64)\n"), std::string::npos);
  EXPECT_NE(linux_prompt.find("always use commands compatible with Linux.\n"), std::string::npos);
  EXPECT_EQ(linux_prompt.find("macOS ("), std::string::npos);

  // The program's own prompt is the macOS text with this build's names in their two places.
  std::string expected(kMacPrompt);
  // Replaces the first occurrence only. Its ASSERT returns from the lambda, not the test, so a
  // missing text shows as a failure here and then as a mismatch below.
  const auto replace = [&expected](std::string_view from, const std::string& to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, from.size(), to);
  };
  // Only these two spots change; the "macOS/Linux" mentions in the shell and path rules stay as
  // written.
  replace("macOS (aarch64)",
          fmt::format("{} ({})", platform::os_display_name(), platform::arch_name()));
  replace("compatible with macOS.",
          fmt::format("compatible with {}.", platform::os_display_name()));
  EXPECT_EQ(default_chat_base_prompt(), expected);
}

TEST(ToolDefs, SystemPromptSections) {
  const std::string base = "Base.";
  struct Case {
    const char* why;
    std::vector<records::Skill> skills;
    std::string expected;
  };
  // Each skill adds "## Skill: NAME", a line feed and its prompt, and sections are joined by a
  // blank line after "# Active Skills". With the empty prompt of E, the line feed after its name
  // meets the blank-line separator, giving three line feeds before "## Skill: F".
  const Case cases[] = {
      {"no skills: the base unchanged", {}, "Base."},
      {"one skill", {skill("N", "P")}, "Base.\n\n# Active Skills\n\n## Skill: N\nP"},
      {"two skills in the given order, separated by one blank line",
       {skill("Zed", "Zp"), skill("Ann", "Ap\n")},
       "Base.\n\n# Active Skills\n\n## Skill: Zed\nZp\n\n## Skill: Ann\nAp\n"},
      {"empty prompt: the section ends with the LF after the name",
       {skill("E", ""), skill("F", "Fp")},
       "Base.\n\n# Active Skills\n\n## Skill: E\n\n\n## Skill: F\nFp"},
      {"names and prompts inserted as stored",
       {skill(" *x* ", "  {} \\n  ")},
       "Base.\n\n# Active Skills\n\n## Skill:  *x* \n  {} \\n  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_system_prompt(c.skills, base), c.expected) << c.why;
  }
  // An empty base with no skills gives an empty prompt rather than a lone heading.
  EXPECT_EQ(build_system_prompt({}, ""), "");
}

TEST(ToolDefs, ToolDefinitionsFollowTheSkills) {
  const Json schema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  const std::vector<records::Skill> skills = {
      skill("A", "a", {tool("read", schema), tool("run", nullptr)}),
      skill("B", "b"),  // no tools: a section in the prompt, no definitions
      skill("C", "c", {tool("read", Json::array({1})), tool("get", "text")}),
  };

  // "read" exists in both A and C, so each is prefixed with its skill's name; "run" and "get" are
  // unique and kept. Parameters go through as given, even an array or a string.
  const std::vector<ToolDef> expected = {
      {"function", {"a_read", "desc of read", schema}},  // a shared name takes its skill's
      {"function", {"run", "desc of run", nullptr}},
      {"function", {"c_read", "desc of read", Json::array({1})}},
      {"function", {"get", "desc of get", "text"}},
  };
  EXPECT_EQ(skills_to_tool_defs(skills), expected);
  // Taken alone, A has no clash, so its "read" keeps its own name.
  EXPECT_EQ(skill_to_tool_defs(skills[0]),
            (std::vector<ToolDef>{{"function", {"read", "desc of read", schema}}, expected[1]}));
  EXPECT_TRUE(skill_to_tool_defs(skills[1]).empty());
  EXPECT_TRUE(skills_to_tool_defs({}).empty());

  // Null parameters stay null on the wire; the tool's type and defaults are not shown.
  EXPECT_EQ(platform::to_compact(to_json(expected[1])),
            R"({"function":{"description":"desc of run","name":"run","parameters":null},)"
            R"("type":"function"})");
}

// Like skill() with an empty prompt, but with the id given, because two skills here may share a
// name.
records::Skill skill_with_id(std::string id, std::string name,
                             std::vector<records::SkillTool> tools) {
  auto s = skill(std::move(name), "", std::move(tools));
  s.id = std::move(id);
  return s;
}

TEST(ToolDefs, OfferedNamesAreUniqueAndWellFormed) {
  // 70 characters is over the limit: the expected name is "s_", 53 x, "_" and eight hash
  // characters, 64 in all.
  const std::string long_name(70, 'x');
  struct Case {
    const char* why;
    std::vector<records::Skill> skills;
    std::vector<std::string> expected;
    std::vector<records::Skill> servers = {};
  };
  // Short names are lowercased, as "Log Reader!" gives "log_reader", "Über Deploy" gives
  // "ber_deploy" and "my-fs" gives "my_fs"; an empty tool name becomes "tool". In the fourth case
  // Z's "a_x" keeps its name, so both renamed A tools get a hash. A server's tool loses to a
  // skill's tool of the same name.
  const std::vector<Case> cases = {
      {"valid, unique names stay as they are",
       {skill_with_id("1", "Files", {tool("read-file_2", nullptr), tool("write", nullptr)})},
       {"read-file_2", "write"}},
      {"a name two skills share takes each skill's short name",
       {skill_with_id("1", "Log Reader!", {tool("read", nullptr)}),
        skill_with_id("2", "Über Deploy", {tool("read", nullptr)})},
       {"log_reader_read", "ber_deploy_read"}},
      {"a name the services refuse is made valid the same way",
       {skill_with_id("1", "Web", {tool("get page", nullptr), tool("", nullptr)})},
       {"web_get_page", "web_tool"}},
      {"a renamed tool cannot take a name offered as it is",
       {skill_with_id("1", "A", {tool("x", nullptr)}),
        skill_with_id("2", "A", {tool("x", nullptr)}),
        skill_with_id("3", "Z", {tool("a_x", nullptr)})},
       {"a_x_4d0e8b1c", "a_x_4b0e8789", "a_x"}},
      {"too long: cut, with a hash that keeps it apart",
       {skill_with_id("1", "S", {tool(long_name, nullptr)})},
       {"s_" + std::string(53, 'x') + "_5e3a1c3e"}},
      {"an attached server's tools always carry its short name",
       {skill_with_id("1", "Files", {tool("read_file", nullptr)})},
       {"read_file", "my_fs_read_file", "my_fs_list_dir"},
       {skill_with_id("mcp:my-fs", "my-fs",
                      {tool("read_file", nullptr), tool("list.dir", nullptr)})}},
      {"a skill's tool keeps its own name before a server's tool",
       {skill_with_id("1", "A", {tool("fs_read", nullptr)})},
       {"fs_read", "fs_read_00000000"},
       {skill_with_id("mcp:fs", "fs", {tool("read", nullptr)})}},
  };
  for (const auto& c : cases) {
    const auto names = offered_tool_names(c.skills, c.servers);
    EXPECT_EQ(names.size(), c.expected.size()) << c.why;
    for (const auto& name : names) EXPECT_TRUE(is_valid_tool_name(name)) << c.why << ": " << name;
    // Turning the names into a set must lose none: no name is offered twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << c.why;
    // The hashes are pinned by what they must do (valid, unique, stable), not by their digits.
    for (std::size_t i = 0; i < std::min(names.size(), c.expected.size()); ++i) {
      const auto& want = c.expected[i];
      // An expected name with "_" nine characters from its end, and of the same length as the
      // result, is taken to end in a hash: only the part up to that "_" is compared, so
      // "a_x_4d0e8b1c" checks "a_x_".
      if (want.size() > 9 && want[want.size() - 9] == '_' && names[i].size() == want.size()) {
        EXPECT_EQ(names[i].substr(0, want.size() - 8), want.substr(0, want.size() - 8)) << c.why;
      } else {
        EXPECT_EQ(names[i], want) << c.why;
      }
    }
    // A second call gives the same names, so the hashes are stable.
    EXPECT_EQ(offered_tool_names(c.skills, c.servers), names)
        << c.why << ": the same list, the same names";
  }
}

}  // namespace
}  // namespace pavonix::ai
