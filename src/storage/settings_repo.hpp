// The three user settings: service base URL and model in the `settings` table, the API key in
// the credential store.
#pragma once

#include <string>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "records/settings.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// The stored settings over the defaults: the rows "api_base", "model" and (from older
// versions) "api_key", then the credential store's key when it holds one.
Result<records::AppSettings> load_settings(Pool& pool, platform::CredentialStore& credentials);

// Writes "api_base", the key (to the credential store, then removes any old "api_key" row) and
// "model", in that order, each committed on its own; stops at the first failure.
Result<void> save_settings(Pool& pool, platform::CredentialStore& credentials,
                           const records::AppSettings& settings);

}  // namespace pavonix::storage
