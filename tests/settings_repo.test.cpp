#include "storage/settings_repo.hpp"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include "commands/page_json.hpp"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using commands::read_app_settings;
using commands::to_json;
using records::AppSettings;

using test::TempDir;
namespace fs = std::filesystem;
using KeyValue = std::pair<std::string, std::string>;

class SettingsRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = init_db(dir_.path());
    ASSERT_TRUE(db) << db.error().message;
    pool_ = *db;
    credentials_ = platform::make_file_credential_store(dir_.path());
  }

  void insert_row(const std::string& key, const std::string& value) {
    auto done = pool_->execute("INSERT INTO settings (key, value) VALUES (?, ?)", {key, value});
    ASSERT_TRUE(done) << done.error().message;
  }

  std::vector<KeyValue> rows() {
    auto all = pool_->fetch_all<KeyValue>(
        "SELECT key, value FROM settings ORDER BY key", {},
        [](const Row& row) { return KeyValue(row.text_or_empty(0), row.text_or_empty(1)); });
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(std::vector<KeyValue>{});
  }

  // The profile rows: id, name, base URL, model, active.
  std::vector<std::string> profile_rows() {
    auto all = pool_->fetch_all<std::string>(
        "SELECT id || ' ' || name || ' ' || api_base || ' ' || model || ' ' || active "
        "FROM profiles ORDER BY position",
        {}, [](const Row& row) { return row.text_or_empty(0); });
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(std::vector<std::string>{});
  }

  // The bytes of the database and of any journal beside it.
  std::string database_bytes() {
    std::string bytes;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("pavonix.db")) {
        bytes += test::read_file_bytes(entry.path());
      }
    }
    return bytes;
  }

  AppSettings load() {
    auto settings = load_settings(*pool_, *credentials_);
    EXPECT_TRUE(settings) << settings.error().message;
    return settings.value_or(AppSettings{});
  }

  void save(const AppSettings& settings) {
    auto saved = save_settings(*pool_, *credentials_, settings);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  TempDir dir_;
  DbPool pool_;
  std::unique_ptr<platform::CredentialStore> credentials_;
};

// How the rows of earlier versions load is ProfileMigration's business (profile_repo.test.cpp).
TEST_F(SettingsRepo, LoadGivesTheDefaultsWithoutAStoredProfile) {
  ASSERT_TRUE(pool_->execute("DELETE FROM profiles"));
  EXPECT_EQ(load(), AppSettings{});
  EXPECT_EQ(AppSettings{}, (AppSettings{"https://api.openai.com/v1", "", "gpt-4o"}));
  // The first save makes the Default profile again.
  save({"b", "k", "m"});
  EXPECT_EQ(profile_rows(), (std::vector<std::string>{"default Default b m 1"}));
}

TEST_F(SettingsRepo, SaveKeepsTheActiveProfileRowAndTheKeyInTheCredentialStore) {
  const AppSettings settings{"http://127.0.0.1:9/v1", "sk-saved-8d2e", "local-model"};
  save(settings);
  save(settings);
  EXPECT_EQ(rows(), std::vector<KeyValue>{});
  EXPECT_EQ(profile_rows(),
            (std::vector<std::string>{"default Default http://127.0.0.1:9/v1 local-model 1"}));
  auto key = credentials_->get(platform::kApiKeyCredential);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "sk-saved-8d2e");
  EXPECT_EQ(load(), settings);
}

TEST_F(SettingsRepo, EmptyKeyIsSavedAsAnEmptySecret) {
  save({"b", "sk-earlier", "m"});
  save({"b", "", "m"});
  auto key = credentials_->get(platform::kApiKeyCredential);
  ASSERT_TRUE(key);
  ASSERT_TRUE(*key) << "an empty key must replace the earlier one, not vanish";
  EXPECT_EQ(**key, "");
  EXPECT_EQ(load().api_key, "");
}

TEST_F(SettingsRepo, OldKeyRowMovesToTheCredentialStoreAndLeavesNoTrace) {
  const std::string old_key = "sk-legacy-row-5b7a91c3";
  insert_row("api_key", old_key);
  insert_row("window", "kept");
  ASSERT_TRUE(pool_->execute("UPDATE profiles SET model = 'old-model'"));
  // The check below can see a key in the file.
  ASSERT_NE(database_bytes().find(old_key), std::string::npos);

  test::LogCapture log;
  spdlog::trace("capture check");
  AppSettings loaded = load();
  EXPECT_EQ(loaded, (AppSettings{AppSettings{}.api_base, old_key, "old-model"}));

  save(loaded);
  EXPECT_EQ(rows(), (std::vector<KeyValue>{{"window", "kept"}}));
  auto key = credentials_->get(platform::kApiKeyCredential);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, old_key);
  EXPECT_EQ(load(), loaded);

  // Deleted rows are overwritten, so the key is gone from the file's bytes too.
  EXPECT_EQ(database_bytes().find(old_key), std::string::npos);
  EXPECT_NE(log.text().find("capture check"), std::string::npos);
  EXPECT_EQ(log.text().find(old_key), std::string::npos) << log.text();
}

TEST_F(SettingsRepo, SavedKeyReachesNeitherTheDatabaseNorTheLog) {
  const std::string secret = "sk-never-logged-e41f0a";
  test::LogCapture log;
  spdlog::trace("capture check");
  save({"https://example.test/v1", secret, "m"});
  EXPECT_EQ(load().api_key, secret);
  ASSERT_FALSE(profile_rows().empty());
  EXPECT_EQ(database_bytes().find(secret), std::string::npos);
  EXPECT_NE(log.text().find("capture check"), std::string::npos);
  EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
}

TEST_F(SettingsRepo, AFailedSaveChangesNoRowAndAnUnreadableKeyDoesNotStopTheLoad) {
  // The credential store cannot write: a folder stands where its file belongs.
  fs::create_directory(dir_ / "credentials.json");
  insert_row("api_key", "sk-old");
  ASSERT_TRUE(pool_->execute("UPDATE profiles SET model = 'before'"));
  const auto before = rows();
  const auto profiles_before = profile_rows();

  auto saved = save_settings(*pool_, *credentials_, {"new-base", "sk-new", "after"});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("Credential store unavailable: "))
      << saved.error().message;
  EXPECT_EQ(saved.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(rows(), before) << "the rows written before the key's failure are rolled back";
  EXPECT_EQ(profile_rows(), profiles_before);

  // The load goes on without the store's key, and the problem is there to be told.
  EXPECT_EQ(load(), (AppSettings{AppSettings{}.api_base, "sk-old", "before"}));
  auto problem = credential_problem(*credentials_);
  ASSERT_TRUE(problem);
  EXPECT_TRUE(
      problem->starts_with("The stored API key could not be read: Credential store "
                           "unavailable: "))
      << *problem;
}

TEST_F(SettingsRepo, DamagedCredentialFileIsToldAndRepairedBySaving) {
  test::write_file_bytes(dir_ / "credentials.json", "{\"api_key\": \"sk-cut-of");
  EXPECT_EQ(load().api_key, "") << "a damaged file gives no key, and no failure";
  auto problem = credential_problem(*credentials_);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("is damaged"), std::string::npos) << *problem;
  EXPECT_EQ(problem->find("sk-cut-of"), std::string::npos) << "the file's content stays out";

  save({"b", "sk-entered-again", "m"});
  EXPECT_EQ(credential_problem(*credentials_), std::nullopt);
  EXPECT_EQ(load().api_key, "sk-entered-again");
}

TEST_F(SettingsRepo, DatabaseErrorsComeThroughUnchanged) {
  ASSERT_TRUE(pool_->execute("DROP TABLE settings"));
  const std::string no_table = "error returned from database: (code: 1) no such table: settings";

  auto loaded = load_settings(*pool_, *credentials_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, no_table);

  auto saved = save_settings(*pool_, *credentials_, {"b", "sk-1", "m"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, no_table);
  // The first write failed, so the key was never stored.
  auto key = credentials_->get(platform::kApiKeyCredential);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
}

// Every save writes a set whose three texts carry one number; a whole set has a single one.
AppSettings numbered_set(int number) {
  auto n = std::to_string(number);
  return {"https://" + n + ".test/v1", "sk-" + n, "model-" + n};
}

bool is_whole_set(const AppSettings& settings) {
  for (int number = 0; number < 200; ++number) {
    if (settings == numbered_set(number)) return true;
  }
  return false;
}

TEST_F(SettingsRepo, LoadsOverlappingSavesSeeWholeSets) {
  save(numbered_set(0));
  std::atomic<int> writers_left = 2;
  std::atomic<int> failed = 0;
  std::atomic<int> mixed = 0;
  {
    std::vector<std::jthread> threads;
    for (int writer : {0, 1}) {
      threads.emplace_back([&, writer] {
        for (int i = 1; i < 20; ++i) {
          if (!save_settings(*pool_, *credentials_, numbered_set(writer * 100 + i))) ++failed;
        }
        --writers_left;
      });
    }
    // Loads for as long as saves are going on.
    threads.emplace_back([&] {
      while (writers_left > 0) {
        auto seen = load_settings(*pool_, *credentials_);
        if (!seen) {
          ++failed;
        } else if (!is_whole_set(*seen)) {
          ++mixed;
        }
      }
    });
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  // Two saves did not interleave either.
  EXPECT_TRUE(is_whole_set(load()));
}

TEST(AppSettingsJson, WritesMembersInOrderAndReadsStrictly) {
  const AppSettings settings{" https://x.test/v1 ", "", "m"};
  EXPECT_EQ(platform::to_compact(to_json(settings)),
            R"({"apiBase":" https://x.test/v1 ","apiKey":"","model":"m"})");
  auto read = platform::read_json(
      R"({"model":"m","apiKey":"","extra":[1],"apiBase":" https://x.test/v1 "})",
      read_app_settings);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, settings);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case refused[] = {
      {R"({"apiBase":"b","model":"m"})", "missing field `apiKey`"},
      {R"({"apiBase":"b","apiKey":null,"model":"m"})", "invalid type: null, expected a string"},
      {R"({"apiBase":"b","apiKey":"k","model":5})", "invalid type: integer `5`, expected a string"},
      // the stored spelling is not accepted from the interface
      {R"({"api_base":"b","apiKey":"k","model":"m"})", "missing field `apiBase`"},
      {R"(["b","k","m"])", "invalid type: sequence, expected struct AppSettings"},
  };
  for (const auto& c : refused) {
    auto result = platform::read_json(c.text, read_app_settings);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace pavonix::storage
