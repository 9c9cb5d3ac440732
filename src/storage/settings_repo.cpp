#include "storage/settings_repo.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

namespace pavonix::storage {

using records::AppSettings;

namespace {

constexpr std::string_view kUpsertSetting =
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)";

// The deleted key row is overwritten in the database file, but earlier images of its page stay
// in the write-ahead log until a checkpoint empties it.
void forget_old_pages(Pool& pool) {
  if (auto done = pool.execute("PRAGMA wal_checkpoint(TRUNCATE)"); !done) {
    spdlog::debug("Could not empty the write-ahead log: {}", done.error().message);
  }
}

}  // namespace

Result<AppSettings> load_settings(Pool& pool, platform::CredentialStore& credentials) {
  // The write lock, held through reading the key, takes turns with saves: a load never sees
  // the rows of one save and the key of another.
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::immediate));
  using KeyValue = std::pair<std::string, std::string>;
  auto rows =
      PAVONIX_TRY(tx.fetch_all<KeyValue>("SELECT key, value FROM settings", {}, [](const Row& row) {
        return KeyValue(row.text_or_empty(0), row.text_or_empty(1));
      }));
  AppSettings settings;
  for (auto& [key, value] : rows) {
    if (key == "api_base") {
      settings.api_base = std::move(value);
    } else if (key == "model") {
      settings.model = std::move(value);
    } else if (key == "api_key") {
      // Written by older versions; the next save moves it to the credential store.
      settings.api_key = std::move(value);
    }
  }
  // A key that cannot be read must not keep Pavonix from starting: the settings come without
  // it, and the Settings view says why (see credential_problem).
  auto key = credentials.get(platform::kApiKeyCredential);
  if (!key) {
    spdlog::warn("The stored API key could not be read: {}", key.error().message);
  } else if (*key) {
    settings.api_key = std::move(**key);
  }
  PAVONIX_TRY(tx.commit());
  return settings;
}

std::optional<std::string> credential_problem(platform::CredentialStore& credentials) {
  auto key = credentials.get(platform::kApiKeyCredential);
  if (key) return std::nullopt;
  return fmt::format("The stored API key could not be read: {}", key.error().message);
}

Result<void> save_settings(Pool& pool, platform::CredentialStore& credentials,
                           const AppSettings& settings) {
  // One transaction: saves and loads take turns, and a failure (of the key's store too) leaves
  // the rows as they were. The key cannot be rolled back, so it is stored last, right before
  // the commit.
  auto tx = PAVONIX_TRY(pool.begin());
  PAVONIX_TRY(tx.execute(kUpsertSetting, {"api_base", settings.api_base}));
  PAVONIX_TRY(tx.execute(kUpsertSetting, {"model", settings.model}));
  const auto old_key_rows = PAVONIX_TRY(tx.execute("DELETE FROM settings WHERE key = 'api_key'"));
  PAVONIX_TRY(credentials.set(platform::kApiKeyCredential, settings.api_key));
  PAVONIX_TRY(tx.commit());
  if (old_key_rows > 0) forget_old_pages(pool);
  return {};
}

}  // namespace pavonix::storage
