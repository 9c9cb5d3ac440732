#include "storage/settings_repo.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace pavonix::storage {

using records::AppSettings;

namespace {

constexpr std::string_view kUpsertSetting =
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)";

// Loads and saves take turns, so a load never sees half of a save and two saves never mix.
std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<AppSettings> load_settings(Pool& pool, platform::CredentialStore& credentials) {
  std::lock_guard lock(settings_mutex());
  using KeyValue = std::pair<std::string, std::string>;
  auto rows = PAVONIX_TRY(pool.fetch_all<KeyValue>(
      "SELECT key, value FROM settings", {},
      [](const Row& row) { return KeyValue(row.text_or_empty(0), row.text_or_empty(1)); }));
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
  if (auto key = PAVONIX_TRY(credentials.load())) settings.api_key = std::move(*key);
  return settings;
}

Result<void> save_settings(Pool& pool, platform::CredentialStore& credentials,
                           const AppSettings& settings) {
  std::lock_guard lock(settings_mutex());
  PAVONIX_TRY(pool.execute(kUpsertSetting, {"api_base", settings.api_base}));
  PAVONIX_TRY(credentials.store(settings.api_key));
  PAVONIX_TRY(pool.execute("DELETE FROM settings WHERE key = 'api_key'"));
  PAVONIX_TRY(pool.execute(kUpsertSetting, {"model", settings.model}));
  return {};
}

}  // namespace pavonix::storage
