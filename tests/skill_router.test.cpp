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

}  // namespace
}  // namespace pavonix::skills
