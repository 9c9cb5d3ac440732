// The three user settings of the active profile: its base URL and model in the `profiles`
// table, its API key in the credential store.
#pragma once

#include <optional>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "records/settings.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// The active profile's base URL, key and model (the defaults when no profile is stored). A key
// that the credential store cannot give (a damaged file, a locked keyring) is left out with a
// warning in the log rather than failing: credential_problem tells the user.
Result<records::AppSettings> load_settings(Pool& pool, platform::CredentialStore& credentials);

// Why the stored API key cannot be read, in words for the Settings view; nullopt when it can
// (or when none is stored).
std::optional<std::string> credential_problem(platform::CredentialStore& credentials);

// Writes the active profile's base URL and model (making the "Default" profile when there is
// none) and stores the key in the credential store, in one transaction: on failure no row
// changes. Saving the first profile's key removes the key row of versions before the
// credential store.
Result<void> save_settings(Pool& pool, platform::CredentialStore& credentials,
                           const records::AppSettings& settings);

}  // namespace pavonix::storage
