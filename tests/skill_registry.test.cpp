#include "skills/registry.hpp"

#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace pavonix::skills {
namespace {

Skill skill(std::string id, std::string name) {
  Skill s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.description = "about " + s.name;
  return s;
}

std::vector<std::string> ids(const SkillRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& s : registry.get_skill_summaries()) out.push_back(s.id);
  return out;
}

TEST(SkillRegistry, FindsByFullUnicodeLowerCaseWithoutTrimming) {
  SkillRegistry registry({skill("1", "Code Reviewer"), skill("2", "code reviewer"),
                          skill("3", "Übersetzer"), skill("4", "ΣΟΦΟΣ")});
  struct Case {
    const char* lookup;
    const char* found;  // id, or "" for none
  };
  const Case cases[] = {
      {"CODE reviewer", "1"},  // the first of two that differ only in case
      {"code reviewer", "1"},
      {" Code Reviewer", ""},  // no trimming
      {"Code Reviewer ", ""},
      {"ÜBERSETZER", "3"},  // non-ASCII letters fold too
      {"übersetzer", "3"},
      // Upper-case sigma lower-cases to the final form at the end of a word.
      {"\u03c3\u03bf\u03c6\u03bf\u03c2", "4"},  // σοφος with final sigma
      {"\u03c3\u03bf\u03c6\u03bf\u03c3", ""},   // with medial sigma: another text
      {"ΣΟΦΟΣ", "4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto found = registry.find_by_name(c.lookup);
    EXPECT_EQ(found ? found->id : "", c.found) << c.lookup;
  }
  EXPECT_FALSE(SkillRegistry().find_by_name("x"));
  EXPECT_TRUE(SkillRegistry().get_skill_summaries().empty());
}

TEST(SkillRegistry, KeepsOrderThroughAddUpdateAndRemove) {
  SkillRegistry registry({skill("a", "A"), skill("b", "B")});
  registry.add(skill("c", "C"));
  EXPECT_EQ(ids(registry), (std::vector<std::string>{"a", "b", "c"}));

  registry.update(skill("a", "A2"));    // in place
  registry.update(skill("zz", "new"));  // unknown id: nothing added
  EXPECT_EQ(ids(registry), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(registry.get_skill_summaries()[0].name, "A2");
  EXPECT_EQ(registry.get_skill_summaries()[0].description, "about A2");

  registry.add(skill("b", "B again"));  // ids are not checked on add
  registry.remove("b");                 // removes every entry with the id
  registry.remove("missing");
  EXPECT_EQ(ids(registry), (std::vector<std::string>{"a", "c"}));
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(platform::trim_whitespace(" \t\r\n[]\u00a0\u3000"), "[]");
  EXPECT_EQ(platform::trim_whitespace("\u2028x y\u2029"), "x y");
  EXPECT_EQ(platform::trim_whitespace("\u200bx"),
            "\u200bx");  // zero width space is not white space
  EXPECT_EQ(platform::trim_whitespace("\xff x \xff"), "\xff x \xff");
  // An overlong form of U+00A0 is not a character, so not white space either.
  EXPECT_EQ(platform::trim_whitespace("\xc2\xa0\xc0\xa0x\xc0\xa0"), "\xc0\xa0x\xc0\xa0");
  EXPECT_EQ(platform::trim_whitespace("   "), "");
  EXPECT_EQ(platform::to_lower_unicode("İSTANBUL"), "i\u0307stanbul");  // full mapping
}

}  // namespace
}  // namespace pavonix::skills
