// The three user settings: service base URL and model in the `settings` table, the API key in
// the credential store.
#pragma once

#include <optional>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "records/settings.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// The stored settings over the defaults: the rows "api_base", "model" and (from older
// versions) "api_key", then the credential store's key when it holds one. A key that the
// credential store cannot give (a damaged file, a locked keyring) is left out with a warning in
// the log rather than failing: credential_problem tells the user.
Result<records::AppSettings> load_settings(Pool& pool, platform::CredentialStore& credentials);

// Why the stored API key cannot be read, in words for the Settings view; nullopt when it can
// (or when none is stored).
std::optional<std::string> credential_problem(platform::CredentialStore& credentials);

// Writes "api_base" and "model", removes any old "api_key" row and stores the key in the
// credential store, in one transaction: on failure no row changes.
Result<void> save_settings(Pool& pool, platform::CredentialStore& credentials,
                           const records::AppSettings& settings);

}  // namespace pavonix::storage
