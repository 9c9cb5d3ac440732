/*
 * Tests the skill storage functions against a fresh database in a temporary directory: reading
 * create and update inputs from JSON, creating, fetching, updating, replacing, deleting and
 * listing rows, and the JSON written for a skill. The SkillStore fixture opens the database in
 * SetUp. Its helpers read JSON with read_create_skill_input or read_update_skill_input, pass the
 * result to create_skill or update_skill, and report either error. age_rows moves stored times
 * back a day so that order and update-time checks never depend on two writes landing in different
 * seconds. A separate migration test builds a database at schema version 6, inserts a row by hand,
 * and reopens it with init_db to check that the row survives the move to the latest version.
 */
#include "storage/skill_repo.hpp"

#include <gtest/gtest.h>

#include "commands/page_json.hpp"
#include "storage/skill_json.hpp"

#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using commands::to_json;
using platform::OrderedJson;
using records::CreateSkillInput;
using records::Skill;
using records::SkillTool;
using records::UpdateSkillInput;

using platform::Json;
using platform::JsonDocument;

// Each test gets its own directory and pool. tmp_ is declared before pool_, so members are
// destroyed in reverse order and the pool goes before the directory object.
class SkillStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp stops the test before any helper dereferences an empty pool.
    auto opened = init_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    pool_ = *opened;
  }

  Result<CreateSkillInput> create_input(const std::string& json) {
    return platform::read_json(json, read_create_skill_input);
  }
  Result<UpdateSkillInput> update_input(const std::string& json) {
    return platform::read_json(json, read_update_skill_input);
  }
  // These helpers return values, and fatal gtest assertions work only in void functions, so
  // failures are reported with EXPECT.
  Skill create(const std::string& json) {
    auto input = create_input(json);
    EXPECT_TRUE(input) << input.error().message;
    auto skill = create_skill(*pool_, *input);
    EXPECT_TRUE(skill) << skill.error().message;
    return *skill;
  }
  Skill update(const std::string& id, const std::string& json) {
    auto input = update_input(json);
    EXPECT_TRUE(input) << input.error().message;
    auto skill = update_skill(*pool_, id, *input);
    EXPECT_TRUE(skill) << skill.error().message;
    return *skill;
  }
  // Ages every row by a day, so a later update is strictly newer within the same second.
  void age_rows() {
    // SQLite's datetime with '-1 day' shifts both columns. An update made right afterwards then
    // has a strictly later updated_at, even within the same second.
    ASSERT_TRUE(
        pool_->execute("UPDATE skills SET created_at = datetime(created_at, '-1 day'), "
                       "updated_at = datetime(updated_at, '-1 day')"));
  }

  test::TempDir tmp_;
  DbPool pool_;
};

// Uses the camel-case systemPrompt and the name Weather. Later tests reuse it to provoke a name
// clash.
constexpr const char* kMinimal =
    R"({"name":"Weather","description":"d","systemPrompt":"p","tools":[]})";

TEST_F(SkillStore, CreatedSkillComesBackAsStored) {
  // The snake-case spellings system_prompt and tool_type are accepted here.
  Skill skill = create(R"({"name":"Files","description":"Reads files","system_prompt":"Be careful",
    "tools":[{"name":"x","description":"d","tool_type":"shell","parameters":{}}]})");
  EXPECT_EQ(skill.id.size(), 36u);
  EXPECT_EQ(skill.version, 1);
  // A new row gets one time for both columns.
  EXPECT_EQ(skill.created_at, skill.updated_at);
  EXPECT_EQ(skill.system_prompt, "Be careful");
  EXPECT_TRUE(skill.tags.empty());
  EXPECT_FALSE(skill.parameters);
  // Both spellings read; the written form uses the camel-case names and a null "defaults".
  OrderedJson json = to_json(skill);
  EXPECT_EQ(
      platform::to_compact(json["tools"]),
      R"([{"name":"x","description":"d","toolType":"shell","parameters":{},"defaults":null}])");
  EXPECT_EQ(json["parameters"], nullptr);
  EXPECT_EQ(platform::to_compact(json["tags"]), "[]");
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  // The written keys come out in this fixed order; OrderedJson keeps the order in which they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "version", "systemPrompt",
                                            "tools", "parameters", "tags", "createdAt", "updatedAt",
                                            "license", "compatibility", "metadata", "allowedTools",
                                            "hasFiles"}));
  // A skill made here has nothing of the file format.
  for (const char* key : {"license", "compatibility", "metadata", "allowedTools"}) {
    EXPECT_EQ(json[key], nullptr) << key;
  }
  EXPECT_EQ(json["hasFiles"], false);
  auto again = get_skill(*pool_, skill.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, skill);

  // The columns hold compact JSON; creation without tags stores NULL.
  auto columns = pool_->fetch_one<std::string>(
      "SELECT tools_json || '|' || ifnull(parameters_json, 'NULL') || '|' || "
      "ifnull(tags_json, 'NULL') FROM skills",
      {}, [](const Row& r) { return r.text_or_empty(0); });
  // The tools column holds the same compact form that is written out, null defaults included.
  // Parameters and tags that were left out are stored as SQL NULL.
  EXPECT_EQ(
      columns.value_or(""),
      R"([{"name":"x","description":"d","toolType":"shell","parameters":{},"defaults":null}]|NULL|NULL)");
}

TEST_F(SkillStore, InputReadingRefusesMalformedRecords) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The messages are compared exactly. A camel-case name and its snake-case alias count as one
  // field, and a clash is reported under the camel-case name.
  const Case cases[] = {
      {R"({"description":"d","systemPrompt":"p","tools":[]})", "missing field `name`"},
      {R"({"name":"n","description":"d","tools":[]})", "missing field `systemPrompt`"},
      {R"({"name":"n","description":"d","systemPrompt":"p"})", "missing field `tools`"},
      {R"({"name":"n","description":"d","systemPrompt":"p","system_prompt":"q","tools":[]})",
       "duplicate field `systemPrompt`"},
      {R"({"name":"n","name":"m","description":"d","systemPrompt":"p","tools":[]})",
       "duplicate field `name`"},
      // A tool without parameters fails the whole input.
      {R"({"name":"n","description":"d","systemPrompt":"p","tools":[{"name":"t","description":"d","toolType":"shell"}]})",
       "missing field `parameters`"},
      {R"({"name":"n","description":"d","systemPrompt":"p","tools":[{"name":"t","description":"d","toolType":"a","tool_type":"b","parameters":{}}]})",
       "duplicate field `toolType`"},
      {R"({"name":"n","description":"d","systemPrompt":"p","tools":[],"tags":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"n","description":"d","systemPrompt":"p","tools":[],"tags":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","description":"d","systemPrompt":"p","tools":{}})",
       "invalid type: map, expected a sequence"},
  };
  // ASSERT_FALSE stops the loop before error() would be read on an input that was accepted.
  for (const auto& c : cases) {
    auto input = create_input(c.json);
    ASSERT_FALSE(input) << c.json;
    EXPECT_EQ(input.error().message, c.message) << c.json;
  }
  // Updates read "system_prompt" as create does, and refuse both spellings at once.
  auto update = update_input(R"({"system_prompt":"q","name":null})");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->system_prompt, "q");
  EXPECT_FALSE(update->name);
  EXPECT_EQ(update_input(R"({"systemPrompt":"p","system_prompt":"q"})").error().message,
            "duplicate field `systemPrompt`");
  EXPECT_EQ(update_input(R"({"tags":[],"tags":[]})").error().message, "duplicate field `tags`");
}

// An MCP tool names its server and tool in `mcp`, stored beside its parameters (which it may
// leave out: the server gives them), and never inside them.
TEST_F(SkillStore, McpToolsKeepTheirServerAndToolApart) {
  // The first tool leaves out parameters, which an mcp tool may do; its parameters stay JSON null.
  // An empty description is also accepted.
  Skill skill = create(R"({"name":"Notes","description":"d","system_prompt":"p","tools":[
    {"name":"read","description":"","tool_type":"mcp","mcp":{"server":"fs","tool":"read_text_file"}},
    {"name":"list","description":"d","toolType":"mcp","parameters":{"type":"object"},
     "mcp":{"server":"fs","tool":"list_directory"}}]})");
  ASSERT_EQ(skill.tools.size(), 2u);
  EXPECT_EQ(skill.tools[0].mcp, (records::McpToolRef{"fs", "read_text_file"}));
  EXPECT_TRUE(skill.tools[0].parameters.is_null());
  // The mcp object is written after defaults. A shell tool, as in the first test, gets no mcp key
  // at all.
  EXPECT_EQ(platform::to_compact(to_json(skill)["tools"][1]),
            R"({"name":"list","description":"d","toolType":"mcp","parameters":{"type":"object"},)"
            R"("defaults":null,"mcp":{"server":"fs","tool":"list_directory"}})");
  EXPECT_EQ(get_skill(*pool_, skill.id).value(), skill);

  struct Case {
    const char* tool;
    const char* message;
  };
  // Refused shapes: an mcp type without mcp, mcp on another type, a missing tool name, an empty
  // server, and a string in place of the object.
  const Case refused[] = {
      {R"({"name":"t","description":"d","toolType":"mcp"})",
       R"(tool `t` of type `mcp` needs `mcp`: {"server": NAME, "tool": NAME})"},
      {R"({"name":"t","description":"d","toolType":"shell","parameters":{},"mcp":{"server":"s","tool":"x"}})",
       "tool `t` has `mcp` but its type is `shell`, not `mcp`"},
      {R"({"name":"t","description":"d","toolType":"mcp","mcp":{"server":"s"}})",
       "missing field `tool`"},
      {R"({"name":"t","description":"d","toolType":"mcp","mcp":{"server":"","tool":"x"}})",
       "`mcp.server` is empty"},
      {R"({"name":"t","description":"d","toolType":"mcp","mcp":"s/x"})",
       "invalid type: string \"s/x\", expected struct McpToolRef"},
  };
  for (const auto& c : refused) {
    // Each tool is wrapped in an otherwise valid input, so the tool alone causes the failure.
    auto input =
        create_input(std::string(R"({"name":"n","description":"d","systemPrompt":"p","tools":[)") +
                     c.tool + "]}");
    ASSERT_FALSE(input) << c.tool;
    EXPECT_EQ(input.error().message, c.message) << c.tool;
  }
}

TEST_F(SkillStore, UpdatesMergeFieldsAndRaiseTheVersion) {
  Skill created = create(
      R"({"name":"A","description":"d","systemPrompt":"p","tools":[],"parameters":{"k":1},"tags":["x","y"]})");
  // Aging before the updates guarantees that updated_at changes.
  age_rows();
  auto aged = get_skill(*pool_, created.id);
  ASSERT_TRUE(aged);

  // An empty update changes nothing but the version and the update time.
  Skill same = update(created.id, "{}");
  EXPECT_EQ(same.version, 2);
  // The comparison is with the aged row, not created, because aging rewrote both stored times.
  EXPECT_NE(same.updated_at, aged->updated_at);
  EXPECT_EQ(same.created_at, aged->created_at);
  EXPECT_EQ(same.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(same.parameters, Json::parse(R"({"k":1})"));

  // Null keeps the stored value (parameters cannot be removed); [] empties the tags.
  Skill nulls = update(created.id, R"({"tags":null,"parameters":null,"name":null})");
  EXPECT_EQ(nulls.version, 3);
  EXPECT_EQ(nulls.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(nulls.parameters, Json::parse(R"({"k":1})"));
  EXPECT_EQ(nulls.name, "A");

  // An http tool with null parameters is accepted and stored with them null, while its defaults
  // are kept.
  Skill emptied = update(created.id,
                         R"({"tags":[],"name":"B","tools":[{"name":"t","description":"d",
                             "toolType":"http","parameters":null,"defaults":{"method":"GET"}}]})");
  EXPECT_EQ(emptied.version, 4);
  EXPECT_TRUE(emptied.tags.empty());
  EXPECT_EQ(emptied.name, "B");
  ASSERT_EQ(emptied.tools.size(), 1u);
  EXPECT_EQ(emptied.tools[0].parameters, nullptr);
  EXPECT_EQ(emptied.tools[0].defaults, Json::parse(R"({"method":"GET"})"));
  // Updating to [] stores the text "[]", whereas creating without tags stores NULL.
  auto tags_json = pool_->fetch_one<std::string>("SELECT tags_json FROM skills", {},
                                                 [](const Row& r) { return r.text_or_empty(0); });
  EXPECT_EQ(tags_json.value_or(""), "[]");
}

// A clash on the name is rejected by the table's unique constraint, and the database text is
// passed through as the message.
TEST_F(SkillStore, NameClashesAndMissingIdsFailWithTheDatabaseTexts) {
  Skill a = create(kMinimal);
  auto input = create_input(kMinimal);
  auto dup = create_skill(*pool_, *input);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message,
            "error returned from database: (code: 2067) UNIQUE constraint failed: skills.name");

  Skill b = create(R"({"name":"Other","description":"d","systemPrompt":"p","tools":[]})");
  auto rename = update_skill(*pool_, b.id, *update_input(R"({"name":"Weather"})"));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message,
            "error returned from database: (code: 2067) UNIQUE constraint failed: skills.name");
  // The version is still 1, so the failed rename wrote nothing.
  EXPECT_EQ(get_skill(*pool_, b.id)->version, 1);  // nothing written

  // get_skill and update_skill give this same text for an unknown id.
  const char* kNoRows = "no rows returned by a query that expected to return at least one row";
  EXPECT_EQ(get_skill(*pool_, "nope").error().message, kNoRows);
  EXPECT_EQ(update_skill(*pool_, "nope", UpdateSkillInput{}).error().message, kNoRows);

  // Deleting a missing id is no error; deleting a real one removes only it.
  EXPECT_TRUE(delete_skill(*pool_, "nope"));
  EXPECT_TRUE(delete_skill(*pool_, a.id));
  auto left = list_skills(*pool_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, b.id);
}

// The first row is aged a day, so the second is newer and lists first. Aging again and then
// updating the first row moves it back to the top in load_all_skills.
TEST_F(SkillStore, ListsMostRecentlyUpdatedFirst) {
  Skill first = create(kMinimal);
  age_rows();
  Skill second = create(R"({"name":"Second","description":"d","systemPrompt":"p","tools":[]})");
  auto listed = list_skills(*pool_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second.id);
  EXPECT_EQ((*listed)[1].id, first.id);

  age_rows();
  update(first.id, "{}");
  auto after = load_all_skills(*pool_);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].id, first.id);
}

// Each case overwrites all three JSON columns directly. Unreadable or ill-shaped content loads as
// empty tools, no parameters and empty tags, and the other columns still load.
TEST_F(SkillStore, DamagedJsonColumnsLoadAsEmpty) {
  Skill skill = create(R"({"name":"A","description":"d","systemPrompt":"p",
      "tools":[{"name":"t","description":"d","toolType":"shell","parameters":{}}],
      "parameters":{"a":1},"tags":["x"]})");
  struct Case {
    const char* tools_json;
    const char* parameters_json;
    const char* tags_json;
  };
  const Case cases[] = {
      {"not json", "{", "nope"},
      {R"({"name":"t"})", "[1,", R"({"a":1})"},    // not an array; unterminated
      {R"([{"name":"t"}])", "1 2", R"([1,"x"])"},  // a tool missing members; a non-string tag
  };
  for (const auto& c : cases) {
    // Values are bound as parameters, so the damaged texts reach the columns unchanged.
    ASSERT_TRUE(pool_->execute(
        "UPDATE skills SET tools_json = ?, parameters_json = ?, tags_json = ? WHERE id = ?",
        {c.tools_json, c.parameters_json, c.tags_json, skill.id}));
    auto loaded = get_skill(*pool_, skill.id);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->tools.empty()) << c.tools_json;
    EXPECT_FALSE(loaded->parameters) << c.parameters_json;
    EXPECT_TRUE(loaded->tags.empty()) << c.tags_json;
    EXPECT_EQ(loaded->name, "A");
  }
}

}  // namespace
}  // namespace pavonix::storage

namespace pavonix::storage {
namespace {

// A database of the version before skills kept what the file format brings opens at the latest
// version with its skills as they were, and they take the new fields from then on.
TEST(SkillStoreMigration, SkillsOfTheVersionBeforeFilesKeepTheirContent) {
  test::TempDir tmp;
  {
    // The inner scope closes this pool before init_db reopens the same file.
    auto pool = Pool::open(tmp / "pavonix.db");
    ASSERT_TRUE(pool);
    // Runs only the first six migrations, which leaves the schema at version 6.
    const std::vector<Migration> before(migrations().begin(), migrations().begin() + 6);
    ASSERT_TRUE(run_migrations(**pool, before));
    ASSERT_EQ(schema_version(**pool), 6);
    // The insert goes past the store functions. Columns it does not list take their schema
    // defaults.
    ASSERT_TRUE((*pool)->execute(
        "INSERT INTO skills (id, name, description, system_prompt, tools_json, tags_json) VALUES "
        "('s1', 'Disk Usage', 'Shows disk usage', 'Be brief', '[]', '[\"ops\"]')"));
  }
  auto pool = init_db(tmp.path());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(schema_version(**pool), latest_schema_version());
  auto skill = get_skill(**pool, "s1");
  ASSERT_TRUE(skill) << skill.error().message;
  EXPECT_EQ(skill->name, "Disk Usage");
  EXPECT_EQ(skill->description, "Shows disk usage");
  EXPECT_EQ(skill->tags, std::vector<std::string>{"ops"});
  // Fields that come from later migrations read as absent or empty for the old row.
  EXPECT_FALSE(skill->license);
  EXPECT_TRUE(skill->metadata.empty());
  EXPECT_FALSE(skill->has_files);

  // Replacing keeps the id, raises the version and stores every new field.
  CreateSkillInput input;
  input.name = "disk-usage";
  input.description = "d";
  input.system_prompt = "p";
  input.license = "MIT";
  input.compatibility = "Linux";
  input.metadata = {{"author", "me"}};
  input.allowed_tools = "Bash";
  input.has_files = true;
  auto replaced = replace_skill(**pool, "s1", input);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(replaced->version, 2);
  EXPECT_EQ(replaced->license, "MIT");
  EXPECT_EQ(replaced->compatibility, "Linux");
  EXPECT_EQ(replaced->metadata, (std::map<std::string, std::string>{{"author", "me"}}));
  EXPECT_EQ(replaced->allowed_tools, "Bash");
  EXPECT_TRUE(replaced->has_files);
  EXPECT_TRUE(replaced->tags.empty());
  EXPECT_EQ(get_skill(**pool, "s1").value_or(Skill{}), *replaced);
  // Replacing an unknown id fails with the same no-rows text as get_skill.
  auto missing = replace_skill(**pool, "none", input);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kNoRowsMessage);
}

}  // namespace
}  // namespace pavonix::storage
