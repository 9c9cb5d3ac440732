// Provider profiles in storage: the step from the single settings of earlier versions, where
// keys and secret headers go, and the rules of creating, changing and deleting profiles.
#include "storage/profile_repo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "commands/command_table.hpp"
#include "startup.hpp"
#include "storage/settings_repo.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using records::Profile;
using records::ProfileHeader;
using test::TempDir;
namespace fs = std::filesystem;

// A data directory as the version before profiles left it: the schema of the first four
// migrations, the settings rows it wrote, its key in the credential file and a conversation.
void make_version4_data_dir(const fs::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& rows,
                            const std::optional<std::string>& key) {
  ASSERT_TRUE(platform::create_private_folder(dir));
  auto pool = Pool::open(dir / "pavonix.db");
  ASSERT_TRUE(pool) << pool.error().message;
  const std::vector<Migration> version4(migrations().begin(), migrations().begin() + 4);
  ASSERT_EQ(version4.back().version, 4);
  ASSERT_TRUE(run_migrations(**pool, version4));
  for (const auto& [name, value] : rows) {
    ASSERT_TRUE((*pool)->execute("INSERT INTO settings (key, value) VALUES (?, ?)", {name, value}));
  }
  ASSERT_TRUE((*pool)->execute("INSERT INTO conversations (id) VALUES ('old-conversation')"));
  if (key) {
    ASSERT_TRUE(platform::make_file_credential_store(dir)->set("api_key", *key));
  }
}

// What a command answers, compact, or its error.
std::string answer_of(AppState& state, const std::string& command, const std::string& args) {
  test::RecordingChannels channels;
  auto answer = commands::invoke(state, command, std::string_view(args), channels);
  return answer ? platform::to_compact(*answer) : "error: " + answer.error().message;
}

class ProfileMigration : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PAVONIX_CREDENTIAL_STORE", "file", 1); }
};

TEST_F(ProfileMigration, TheSettingsOfEarlierVersionsBecomeTheActiveDefaultProfile) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> rows;
    std::optional<std::string> key;
    std::string settings;  // what settings_get answered before, and must answer still
  };
  const Case cases[] = {
      {"settings saved once",
       {{"api_base", "http://127.0.0.1:9/v1"}, {"model", "local-model"}},
       "sk-kept-3e1f",
       R"({"apiBase":"http://127.0.0.1:9/v1","apiKey":"sk-kept-3e1f","model":"local-model"})"},
      {"nothing ever saved",
       {},
       std::nullopt,
       R"({"apiBase":"https://api.openai.com/v1","apiKey":"","model":"gpt-4o"})"},
      {"only a model: the base URL stays the default",
       {{"model", "gpt-4o-mini"}},
       "",
       R"({"apiBase":"https://api.openai.com/v1","apiKey":"","model":"gpt-4o-mini"})"},
      {"texts exactly as stored, blanks included",
       {{"api_base", ""}, {"model", " m "}},
       std::nullopt,
       R"({"apiBase":"","apiKey":"","model":" m "})"},
      {"a key row of the versions before the credential store",
       {{"api_key", "sk-row-77"}, {"model", "old-model"}, {"window", "kept"}},
       std::nullopt,
       R"({"apiBase":"https://api.openai.com/v1","apiKey":"sk-row-77","model":"old-model"})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_version4_data_dir(dir.path(), c.rows, c.key);
    const std::string credentials_before = test::read_file_bytes(dir / "credentials.json");

    auto started = start_up(dir.path().string());
    ASSERT_TRUE(started) << c.why << ": " << started.error().message;
    AppState& state = **started;
    EXPECT_EQ(schema_version(*state.db), latest_schema_version()) << c.why;
    EXPECT_EQ(answer_of(state, "settings_get", "{}"), c.settings) << c.why;

    auto profiles = answer_of(state, "profile_list", "{}");
    auto list = platform::Json::parse(profiles, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1) << c.why << ": " << profiles;
    EXPECT_EQ(list[0]["id"], "default") << c.why;
    EXPECT_EQ(list[0]["name"], "Default") << c.why;
    EXPECT_EQ(list[0]["active"], true) << c.why;
    // Whether a key is stored: also one in the old key row.
    EXPECT_EQ(list[0]["hasKey"], c.settings.find(R"("apiKey":"")") == std::string::npos) << c.why;
    EXPECT_EQ(profiles.find("sk-"), std::string::npos) << "the list never shows a key";

    // No key moved: the credential file is as the earlier version left it.
    EXPECT_EQ(test::read_file_bytes(dir / "credentials.json"), credentials_before) << c.why;
    // The conversation from before has no choice of its own and is listed as it was.
    EXPECT_NE(answer_of(state, "conversation_list", "{}").find("old-conversation"),
              std::string::npos)
        << c.why;
  }
}

TEST_F(ProfileMigration, SavingTheSettingsAfterwardsChangesTheDefaultProfileAlone) {
  TempDir dir;
  make_version4_data_dir(dir.path(), {{"api_key", "sk-row-5b7a91c3"}, {"model", "m"}}, {});
  auto started = start_up(dir.path().string());
  ASSERT_TRUE(started) << started.error().message;
  AppState& state = **started;
  const std::string settings = R"({"apiBase":"http://x.test/v1","apiKey":"sk-new","model":"m2"})";
  EXPECT_EQ(answer_of(state, "settings_update", R"({"settings":)" + settings + "}"), "null");
  EXPECT_EQ(answer_of(state, "settings_get", "{}"), settings);
  EXPECT_EQ(platform::make_file_credential_store(dir.path())->get("api_key").value(),
            std::optional<std::string>("sk-new"));
  // The old key row is gone, from the rows and from the file's bytes.
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("pavonix.db")) {
      bytes += test::read_file_bytes(entry.path());
    }
  }
  EXPECT_EQ(bytes.find("sk-row-5b7a91c3"), std::string::npos);
}

}  // namespace
}  // namespace pavonix::storage
