#include "storage/settings_repo.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "storage/profile_repo.hpp"

namespace pavonix::storage {

using records::AppSettings;

namespace {

constexpr std::string_view kActiveId =
    "SELECT id FROM profiles ORDER BY active DESC, position, rowid LIMIT 1";
constexpr std::string_view kInsertFirst =
    "INSERT INTO profiles (id, name, api_base, model, active, position) VALUES (?, ?, ?, ?, 1, 0)";
constexpr std::string_view kUpdateActive =
    "UPDATE profiles SET api_base = ?, model = ? WHERE id = ?";
constexpr std::string_view kDeleteLegacyKey = "DELETE FROM settings WHERE key = 'api_key'";

// The deleted key row is overwritten in the database file, but earlier images of its page stay
// in the write-ahead log until a checkpoint empties it.
void forget_old_pages(Pool& pool) {
  if (auto done = pool.execute("PRAGMA wal_checkpoint(TRUNCATE)"); !done) {
    spdlog::debug("Could not empty the write-ahead log: {}", done.error().message);
  }
}

}  // namespace

Result<AppSettings> load_settings(Pool& pool, platform::CredentialStore& credentials) {
  auto profile = PAVONIX_TRY(load_active_profile(pool, credentials));
  return AppSettings{std::move(profile.api_base), std::move(profile.api_key),
                     std::move(profile.model)};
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
  auto ids = PAVONIX_TRY(tx.fetch_all<std::string>(
      kActiveId, {}, [](const Row& row) { return row.text_or_empty(0); }));
  std::string id = ids.empty() ? std::string(kFirstProfileId) : ids.front();
  if (ids.empty()) {
    PAVONIX_TRY(
        tx.execute(kInsertFirst, {id, kFirstProfileName, settings.api_base, settings.model}));
  } else {
    PAVONIX_TRY(tx.execute(kUpdateActive, {settings.api_base, settings.model, id}));
  }
  std::int64_t old_key_rows = 0;
  if (id == kFirstProfileId) old_key_rows = PAVONIX_TRY(tx.execute(kDeleteLegacyKey));
  PAVONIX_TRY(credentials.set(key_entry(id), settings.api_key));
  PAVONIX_TRY(tx.commit());
  if (old_key_rows > 0) forget_old_pages(pool);
  return {};
}

}  // namespace pavonix::storage
