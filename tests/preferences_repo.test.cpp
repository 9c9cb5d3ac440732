/*
 * Tests storage of typed preferences over a database made new for each test in a temporary
 * directory. load_preferences returns every defined preference, with its default wherever no
 * usable row is stored. read_preference_changes checks a JSON object of changes against the
 * definitions, and save_preferences writes only what passed. The update helper runs parse, check,
 * save and reload in that order and stops at the first failure, so a refused change never reaches
 * the database.
 */
#include "storage/preferences_repo.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using platform::Json;

// One definition of each type. "approval" accepts only its three listed values. The load output
// lists the keys in this order.
const std::vector<PreferenceDefinition> kSpecs = {
    {"approval", PreferenceType::text, "ask", {"ask", "never", "always"}},
    {"sandboxEnv", PreferenceType::text_list, Json::array()},
    {"autoTitle", PreferenceType::boolean, true},
    {"maxRounds", PreferenceType::integer, 100},
};

class Preferences : public ::testing::Test {
 protected:
  // The ASSERT in SetUp ends the test if the database cannot be opened, before pool_ is used.
  void SetUp() override {
    auto db = init_db(tmp_.path());
    ASSERT_TRUE(db) << db.error().message;
    pool_ = *db;
  }

  std::string load() {
    auto all = load_preferences(*pool_, kSpecs);
    // Either result becomes one string, so each test compares with a single EXPECT_EQ.
    return all ? platform::to_compact(*all) : "error: " + all.error().message;
  }

  std::string update(const std::string& changes) {
    auto doc = platform::JsonDocument::parse(changes);
    if (!doc) return "bad test JSON";
    auto read = read_preference_changes(doc->root(), kSpecs);
    if (!read) return "error: " + read.error().message;
    auto saved = save_preferences(*pool_, *read);
    return saved ? load() : "error: " + saved.error().message;
  }

  test::TempDir tmp_;
  DbPool pool_;
};

TEST_F(Preferences, DefaultsFillWhatIsNotStoredAndOnlyNamedOnesChange) {
  EXPECT_EQ(load(), R"({"approval":"ask","sandboxEnv":[],"autoTitle":true,"maxRounds":100})");
  EXPECT_EQ(update(R"({"sandboxEnv":["GOPATH"],"autoTitle":false})"),
            R"({"approval":"ask","sandboxEnv":["GOPATH"],"autoTitle":false,"maxRounds":100})");
  EXPECT_EQ(update(R"({"approval":"never"})"),
            R"({"approval":"never","sandboxEnv":["GOPATH"],"autoTitle":false,"maxRounds":100})");
  // Kept as rows of the settings table, beside the settings, which they do not touch.
  auto rows = pool_->fetch_one<std::string>(
      "SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM settings ORDER BY key)",
      {}, [](const Row& r) { return r.text_or_empty(0); });
  // Values are stored as JSON text, so the string keeps its quotes. maxRounds was never changed
  // and has no row.
  EXPECT_EQ(rows.value_or(""), R"(approval="never" autoTitle=false sandboxEnv=["GOPATH"])");
}

TEST_F(Preferences, RefusalsNameTheProblemAndChangeNothing) {
  const std::string before = load();
  struct Case {
    const char* changes;
    const char* error;
  };
  const Case cases[] = {
      {R"({"approval":"ask","theme":"dark"})", "unknown preference `theme`"},
      {R"({"autoTitle":"yes"})", "invalid value for preference `autoTitle`: expected a boolean"},
      {R"({"maxRounds":2.5})", "invalid value for preference `maxRounds`: expected an integer"},
      {R"({"sandboxEnv":["A",1]})",
       "invalid value for preference `sandboxEnv`: expected a list of strings"},
      {R"({"approval":"sometimes"})",
       "invalid value for preference `approval`: expected one of `ask` `never` `always`"},
      {R"({"approval":"never","approval":"ask"})", "duplicate field `approval`"},
      {R"(["approval"])", "invalid type: sequence, expected a map of preferences"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update(c.changes), std::string("error: ") + c.error) << c.changes;
  }
  // Every case was refused, including the first, where "approval" is valid but "theme" is unknown,
  // so nothing was stored.
  EXPECT_EQ(load(), before);
}

TEST_F(Preferences, StoredValuesThatDoNotFitReadAsTheDefault) {
  for (const char* row :
       {"('approval', '\"sometimes\"')", "('autoTitle', 'not json')", "('maxRounds', '\"7\"')"}) {
    ASSERT_TRUE(pool_->execute(std::string("INSERT INTO settings (key, value) VALUES ") + row));
  }
  // Each one reads as its default instead of failing the whole load.
  EXPECT_EQ(load(), R"({"approval":"ask","sandboxEnv":[],"autoTitle":true,"maxRounds":100})");
}

}  // namespace
}  // namespace pavonix::storage
