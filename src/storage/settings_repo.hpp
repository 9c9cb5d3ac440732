// The three user settings: service base URL and model in the `settings` table, the API key in
// the credential store.
#pragma once

#include <string>

#include "platform/credential_store.hpp"
#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

struct AppSettings {
  std::string api_base = "https://api.openai.com/v1";
  std::string api_key;
  std::string model = "gpt-4o";
  bool operator==(const AppSettings&) const = default;
};

// {"apiBase", "apiKey", "model"} in that order.
platform::OrderedJson to_json(const AppSettings& settings);
// All three members required as strings; others are ignored; nothing is trimmed or checked.
Result<AppSettings> read_app_settings(const platform::JsonValue& value);

// The stored settings over the defaults: the rows "api_base", "model" and (from older
// versions) "api_key", then the credential store's key when it holds one.
Result<AppSettings> load_settings(Pool& pool, platform::CredentialStore& credentials);

// Writes "api_base", the key (to the credential store, then removes any old "api_key" row) and
// "model", in that order, each committed on its own; stops at the first failure.
Result<void> save_settings(Pool& pool, platform::CredentialStore& credentials,
                           const AppSettings& settings);

}  // namespace pavonix::storage
