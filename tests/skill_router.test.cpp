#include "skills/router.hpp"

#include <gtest/gtest.h>

#include "skills/prompts.hpp"

namespace pavonix::skills {
namespace {

TEST(RouterPrompt, ListsEverySkillInPlaceOfThePlaceholder) {
  EXPECT_EQ(kRouterPrompt.size(), 549u);
  std::string prompt = build_router_prompt({{"1", "Code Reviewer", "Reviews code"},
                                            {"2", "Empty", ""},
                                            {"3", "Multi", "line one\nline two"}});
  EXPECT_EQ(
      prompt,
      "You are a skill router. Given the user's message and a list of available skills, "
      "determine which skills (if any) are needed to fulfill the request.\n"
      "\n"
      "Available skills:\n"
      "- Code Reviewer: Reviews code\n"
      "- Empty: \n"
      "- Multi: line one\nline two\n"
      "\n"
      "Respond with ONLY a JSON array of skill names that are needed, or an empty array [] if "
      "no skills are needed (pure conversation).\n"
      "Examples:\n"
      "- User asks \"review my code in main.rs\" -> [\"Code Reviewer\"]\n"
      "- User asks \"hello, how are you?\" -> []\n"
      "- User asks \"deploy my app and check the logs\" -> [\"Deployer\", \"Log Analyzer\"]\n"
      "\n"
      "Respond with ONLY the JSON array, nothing else.");
}

TEST(RouterAnswer, OnlyABareArrayOfStringsNamesSkills) {
  struct Case {
    const char* answer;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {"\n [\"A\", \"b\"] \t", {"A", "b"}},
      {"```json\n[\"A\"]\n```", {}},
      {"Use [\"A\"]", {}},
      {"[\"A\"] and more", {}},
      {"{\"skills\":[\"A\"]}", {}},
      {"[\"A\", 2]", {}},
      {"", {}},
      {"[\"A\",\"A\"]", {"A", "A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_routed_names(c.answer), c.names) << c.answer;
}

Skill named(const std::string& id, const std::string& name) {
  Skill skill;
  skill.id = id;
  skill.name = name;
  return skill;
}

TEST(SkillCall, HyphenatedNamesAreLowerCaseWithOneHyphenPerSpaceRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Weather Report", "weather-report"},
      {"  Big   Data\tJob ", "big-data-job"},  // runs and ends of white space
      {"ÉTÉ Plans", "été-plans"},              // full Unicode lower case
      {"already-hyphenated", "already-hyphenated"},
  };
  for (const auto& [name, form] : cases) EXPECT_EQ(hyphenated_skill_name(name), form) << name;
}

TEST(SkillCall, TheLongestNameAfterTheSlashCallsItsSkill) {
  const SkillRegistry registry({named("1", "Weather"), named("2", "Weather Report"),
                                named("3", "Résumé Helper"), named("4", "x-ray")});
  struct Case {
    const char* message;
    const char* skill_id;  // none: no skill is called
    const char* rest;
  };
  const std::vector<Case> cases = {
      {"/weather-report in Paris", "2", "in Paris"},  // hyphenated form
      {"/Weather Report in Paris", "2", "in Paris"},  // longest name before "Weather"
      {"/WEATHER now", "1", "now"},                   // letter case
      {"/weather\nline two", "1", "line two"},        // a line end ends the name
      {"/weather  two spaces", "1", " two spaces"},   // one white-space character dropped
      {"/RÉSUMÉ-HELPER go", "3", "go"},               // Unicode letter case
      {"/résumé helper go", "3", "go"},               // name with its space
      {"/x-ray please", "4", "please"},               // a hyphen in the name itself
      {"/weather", "1", "/weather"},                  // bare: the text as typed
      {"/weather   \n", "1", "/weather   \n"},        // blank rest counts as bare
      {"/weathers today", nullptr, nullptr},          // a name ends at white space
      {"/x hello", nullptr, nullptr},                 // no skill of that name
      {"hello /weather", nullptr, nullptr},           // only at the start
      {" /weather", nullptr, nullptr},                // not even after white space
      {"/ weather", nullptr, nullptr},                // the name follows the slash
      {"/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto call = find_called_skill(registry, c.message);
    if (c.skill_id == nullptr) {
      EXPECT_FALSE(call) << c.message;
      continue;
    }
    ASSERT_TRUE(call) << c.message;
    EXPECT_EQ(call->skill.id, c.skill_id) << c.message;
    EXPECT_EQ(call->message, c.rest) << c.message;
  }
  EXPECT_FALSE(find_called_skill(SkillRegistry{}, "/weather now")) << "no skills, no call";
}

}  // namespace
}  // namespace pavonix::skills
