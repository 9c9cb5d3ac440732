#include "skillfiles/skill_md.hpp"

#include <gtest/gtest.h>

#include "platform/json_reader.hpp"
#include "skillfiles/skill_format.hpp"
#include "storage/skill_json.hpp"

namespace pavonix::skillfiles {
namespace {

// What an import makes of a SKILL.md text: the skill, or the refusal's text, and the warnings.
struct Outcome {
  std::optional<records::CreateSkillInput> input;
  std::string refusal;
  std::vector<std::string> warnings;
};

// Runs both stages as an import does, with the warnings of both stages collected in one list. A
// refusal from the second stage must be of kind invalid_argument.
Outcome read_skill(const std::string& text, std::optional<std::string> folder = std::nullopt) {
  Outcome outcome;
  auto read = read_skill_md(text, folder);
  if (!read) {
    outcome.refusal = read.error().message;
    return outcome;
  }
  outcome.warnings = read->warnings;
  auto input = skill_input_from_document(read->document, outcome.warnings);
  if (!input) {
    outcome.refusal = input.error().message;
    EXPECT_EQ(input.error().kind, ErrorKind::invalid_argument);
  } else {
    outcome.input = std::move(*input);
  }
  return outcome;
}

// A front matter with `members` between the fences, and a body.
std::string skill_md(const std::string& members, const std::string& body = "Do it.\n") {
  return "---\n" + members + "---\n" + body;
}

TEST(SkillMd, RefusalsNameTheirLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // Instructions alone are no skill.
      {"# Weather\nAsk the service.\n",
       "SKILL.md line 1: no front matter: the file must begin with a line `---`"},
      {"", "SKILL.md line 1: no front matter: the file must begin with a line `---`"},
      {"---\nname: a\ndescription: d\n",
       "SKILL.md line 1: the front matter is not closed by a "
       "line `---`"},
      // YAML that does not parse: the line of the fault, counted in the file.
      {skill_md("name: a\ndescription: [d\n"),
       "SKILL.md line 4: the front matter is not valid YAML: end of sequence flow not found"},
      {skill_md("name: a\n  description: d\n"),
       "SKILL.md line 3: the front matter is not valid YAML: illegal map value"},
      {skill_md("- name\n- description\n"),
       "SKILL.md line 2: the front matter must be a map of members (`name: ...`)"},
      {skill_md("description: d\n"), "SKILL.md line 1: name is missing"},
      {skill_md("name: a\n"), "SKILL.md line 1: description is missing"},
      {skill_md("name: a\ndescription:\n"), "SKILL.md line 3: description is missing"},
      {skill_md("name: ''\ndescription: d\n"), "SKILL.md line 2: name is empty"},
      {skill_md("name: [a]\ndescription: d\n"), "SKILL.md line 2: name must be text, not a list"},
      {skill_md("name: a\nlicense: MIT\ndescription: " + std::string(1025, 'x') + "\n"),
       "SKILL.md line 4: description is longer than 1024 characters"},
      {skill_md("name: a\nname: b\ndescription: d\n"), "SKILL.md line 3: name is given twice"},
      {"---\nname: \xff\ndescription: d\n---\n", "SKILL.md is not UTF-8 text"},
      // Pavonix's own members must read, or the skill would come back different.
      {skill_md("name: a\ndescription: d\nmetadata:\n  pavonix-tools: '[{\"name\":\"x\"}]'\n"),
       "SKILL.md line 5: metadata pavonix-tools is not a tool list: missing field `description`"},
      {skill_md("name: a\ndescription: d\nmetadata:\n  pavonix-tags: '[\"a\",1]'\n"),
       "SKILL.md line 5: metadata pavonix-tags is not a JSON list of strings: invalid type: "
       "integer `1`, expected a string"},
      {skill_md("name: a\ndescription: d\nmetadata:\n  pavonix-name: ''\n"),
       "SKILL.md line 5: metadata pavonix-name is not a name: it is empty"},
  };
  // No refusal case may produce an input.
  for (const auto& c : cases) {
    const auto outcome = read_skill(c.text);
    EXPECT_FALSE(outcome.input) << c.text;
    EXPECT_EQ(outcome.refusal, c.message) << c.text;
  }
}

TEST(SkillMd, WarningsLetTheImportGoOn) {
  struct Case {
    std::string members;
    std::optional<std::string> folder;
    std::vector<std::string> warnings;
  };
  // The wording that every naming-rule warning ends with.
  const std::string rule =
      "breaks the naming rule (1 to 64 lower-case letters, digits and single hyphens, none at "
      "either end)";
  // One name can earn two warnings on the same line, one for breaking the rule and one for
  // differing from the folder. A bad name that equals the folder's name gets only the first. When
  // no folder is known, nothing is compared.
  const Case cases[] = {
      // The folder's own name, valid: nothing to say.
      {"name: weather\ndescription: d\n", "weather", {}},
      // No folder known (an archive with SKILL.md at its top and no file name).
      {"name: weather\ndescription: d\n", std::nullopt, {}},
      {"name: Weather Report\ndescription: d\n",
       "weather-report",
       {"SKILL.md line 2: name `Weather Report` " + rule,
        "SKILL.md line 2: name `Weather Report` differs from the folder's name `weather-report`"}},
      {"name: a--b\ndescription: d\n", "a--b", {"SKILL.md line 2: name `a--b` " + rule}},
      {"name: -a\ndescription: d\n", "-a", {"SKILL.md line 2: name `-a` " + rule}},
      {"name: " + std::string(65, 'a') + "\ndescription: d\n",
       std::string(65, 'a'),
       {"SKILL.md line 2: name `" + std::string(65, 'a') + "` " + rule}},
      {"name: weather\ndescription: d\n",
       "forecast",
       {"SKILL.md line 2: name `weather` differs from the folder's name `forecast`"}},
      {"name: a\ndescription: d\nversion: 2\n",
       "a",
       {"SKILL.md line 4: unknown front-matter member `version` is ignored"}},
      {"name: a\ndescription: d\ncompatibility: " + std::string(501, 'c') + "\n",
       "a",
       {"SKILL.md line 4: compatibility is longer than 500 characters"}},
      {"name: a\ndescription: d\nmetadata: [x, y]\n",
       "a",
       {"SKILL.md line 4: metadata is not a map of strings; it is ignored"}},
      {"name: a\ndescription: d\nmetadata:\n  author: me\n  tags: [x]\n",
       "a",
       {"SKILL.md line 6: metadata `tags` is not a string; it is ignored"}},
      {"name: a\ndescription: d\nmetadata:\n  pavonix-colour: blue\n",
       "a",
       {"SKILL.md line 5: unknown metadata member `pavonix-colour` is ignored"}},
      {"name: a\ndescription: d\nlicense: {spdx: MIT}\n",
       "a",
       {"SKILL.md line 4: license must be text, not a map; it is ignored"}},
  };
  // Warnings never stop the import: every case still yields an input.
  for (const auto& c : cases) {
    const auto outcome = read_skill(skill_md(c.members), c.folder);
    ASSERT_TRUE(outcome.input) << c.members << outcome.refusal;
    EXPECT_EQ(outcome.warnings, c.warnings) << c.members;
  }
}

TEST(SkillMd, MembersAndBodyBecomeTheSkill) {
  // Combines a byte-order mark, CRLF line ends, a folded description, allowed-tools as a list, and
  // pavonix- metadata in a single file.
  const std::string text =
      "\xEF\xBB\xBF---\r\n"
      "name: weather\r\n"
      "description: >-\r\n"
      "  Reports the weather\r\n"
      "  for a city.\r\n"
      "license: Apache-2.0\r\n"
      "compatibility: Needs network access\r\n"
      "allowed-tools: [Bash, Read]\r\n"
      "metadata:\r\n"
      "  author: someone\r\n"
      "  version: 1.0\r\n"
      "  pavonix-name: Weather Report\r\n"
      "  pavonix-tags: '[\"outdoor\",\"daily\"]'\r\n"
      "  pavonix-parameters: '{\"units\":\"metric\"}'\r\n"
      "---\r\n"
      "\r\n"
      "  \r\n"
      "  Indented first line.\r\n"
      "\r\n"
      "Last line.\r\n"
      "\r\n";
  const auto outcome = read_skill(text, "weather");
  ASSERT_TRUE(outcome.input) << outcome.refusal;
  // There is no warning although the skill comes out as Weather Report. The name compared with the
  // folder is the `name` member, weather, which matches.
  EXPECT_EQ(outcome.warnings, std::vector<std::string>{});
  const auto& input = *outcome.input;
  EXPECT_EQ(input.name, "Weather Report");
  // The folded scalar joins its two lines with a space.
  EXPECT_EQ(input.description, "Reports the weather for a city.");
  // Blank and whitespace-only lines are dropped from both ends of the body, and CRLF becomes LF.
  // The first kept line keeps its two-space indent.
  EXPECT_EQ(input.system_prompt, "  Indented first line.\n\nLast line.");
  EXPECT_EQ(input.license, "Apache-2.0");
  EXPECT_EQ(input.compatibility, "Needs network access");
  // A list of allowed tools is joined with single spaces.
  EXPECT_EQ(input.allowed_tools, "Bash Read");
  // version: 1.0 stays the text "1.0", not a number. The pavonix- members leave metadata and fill
  // their own fields.
  EXPECT_EQ(input.metadata,
            (std::map<std::string, std::string>{{"author", "someone"}, {"version", "1.0"}}));
  EXPECT_EQ(input.tags, (std::vector<std::string>{"outdoor", "daily"}));
  EXPECT_EQ(input.parameters, platform::Json::parse(R"({"units":"metric"})"));
  EXPECT_TRUE(input.tools.empty());

  // Exactly 1024 characters is allowed, counted as characters, not bytes.
  std::string longest;
  // Each piece is one character of two bytes, so the description is 2,048 bytes but 1,024
  // characters, which is within the limit.
  for (int i = 0; i < 1024; ++i) longest += "\xC3\xA9";
  EXPECT_TRUE(read_skill(skill_md("name: a\ndescription: " + longest + "\n")).input);
}

// Texts that YAML treats specially survive being written and read again.
TEST(SkillMd, WrittenDocumentsReadBackTheSame) {
  SkillDocument document;
  document.name = "tricky";
  // These values would be misread as plain YAML scalars: "yes" as a boolean, "007" as a number, a
  // leading "- " as a list item, and colons and # as structure. The writer has to quote them for
  // the round trip to hold.
  document.description = "Colons: here, # not a comment, 'quotes' and \"double\"\nand a new line";
  document.license = "yes";
  document.compatibility = "- starts like a list";
  document.allowed_tools = "Bash(git:*) Read";
  // The third field is the line number, zero here to match what is reset after reading.
  document.metadata = {{"author", "Zoë ✓", 0},
                       {"empty", "", 0},
                       {"number", "007", 0},
                       {"pavonix-tools", R"([{"name":"it's","parameters":{}}])", 0},
                       {"multi", "line one\nline two", 0}};
  // The --- line in the body must not be taken for a fence when the text is read back.
  document.body = "# Title\n\n---\n\nText after a rule.";
  const std::string text = write_skill_md(document);
  auto read = read_skill_md(text, std::string("tricky"));
  ASSERT_TRUE(read) << read.error().message << "\n" << text;
  EXPECT_EQ(read->warnings, std::vector<std::string>{}) << text;
  SkillDocument back = read->document;
  // Reading fills in line numbers that the written document never had, so they are zeroed and the
  // comparison covers content only.
  back.name_line = 0;
  for (auto& entry : back.metadata) entry.line = 0;
  EXPECT_EQ(back, document) << text;
}

TEST(SkillMd, ValidNamesAreMadeFromAnyName) {
  struct Case {
    const char* name;
    std::string valid;
  };
  const Case cases[] = {
      {"Weather Report", "weather-report"},
      {"already-valid", "already-valid"},
      {"  Disk   Usage!! ", "disk-usage"},  // runs become one hyphen, none at the ends
      {"a--b", "a-b"},
      {"Ünïcödé Names", "n-c-d-names"},  // lower-cased, then letters beyond a-z are separators
      {"%%%", "skill"},                  // nothing left
      {"", "skill"},
  };
  // Every result passes the rule, including the fallback "skill" for names with nothing left.
  for (const auto& c : cases) {
    EXPECT_EQ(valid_skill_name(c.name), c.valid) << c.name;
    EXPECT_TRUE(is_valid_skill_name(valid_skill_name(c.name))) << c.name;
  }
  // Cut at 64, and a hyphen left at the cut goes too.
  const std::string long_name = std::string(63, 'a') + " b";
  EXPECT_EQ(valid_skill_name(long_name), std::string(63, 'a'));
  EXPECT_EQ(valid_skill_name(std::string(80, 'x')), std::string(64, 'x'));
}

}  // namespace
}  // namespace pavonix::skillfiles
