// Provider profiles: named services with their base URL, model and extra headers in the
// `profiles` table, and their keys (and the values of secret-looking headers) in the credential
// store. Exactly one profile is active; the settings commands act on it.
//
// Credential entries: the profile that came from the settings of earlier versions (id
// `default`) keeps the entry `api_key` they used; every other profile's key is
// `profile:ID:api_key`, and a secret header's value `profile:ID:header:NAME` (NAME in lower
// case) whichever the profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/result.hpp"
#include "records/profile.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// The id of the profile made from the settings of earlier versions.
inline constexpr std::string_view kFirstProfileId = "default";
// The name a profile gets when it is made from earlier settings or stands in for none.
inline constexpr std::string_view kFirstProfileName = "Default";

// The credential entry of a profile's key.
std::string key_entry(std::string_view profile_id);
// The credential entry of a secret header's value.
std::string header_entry(std::string_view profile_id, std::string_view header_name);
// Whether a header's value is kept in the credential store rather than the database: its name
// holds (in any case) "auth", "key", "token", "secret", "password" or "cookie".
bool is_secret_header(std::string_view name);

// What the page sends to create or change a profile. On update an absent member keeps what is
// stored; `api_key` "" removes the key; a header given without `value` keeps its stored one.
struct ProfileHeaderInput {
  std::string name;
  std::optional<std::string> value;
};
struct ProfileInput {
  std::optional<std::string> name;
  std::optional<std::string> api_base;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::vector<ProfileHeaderInput>> headers;
};

// The profile that stands in when none is stored: the defaults of a fresh installation.
records::Profile default_profile();

// Every profile in the order they were made, with keys and secret header values read from the
// credential store (one that cannot be read is left empty, with a warning in the log). Never
// empty: without a stored profile, `default_profile()` active.
Result<std::vector<records::Profile>> load_profiles(Pool& pool,
                                                    platform::CredentialStore& credentials);
// The active one of `load_profiles`, reading only its secrets.
Result<records::Profile> load_active_profile(Pool& pool, platform::CredentialStore& credentials);

// Stores a new profile (not active); `name` and `api_base` are required. Answers it as stored.
Result<records::Profile> create_profile(Pool& pool, platform::CredentialStore& credentials,
                                        const ProfileInput& input);
// Changes the members given; answers the profile as stored.
Result<records::Profile> update_profile(Pool& pool, platform::CredentialStore& credentials,
                                        std::string_view id, const ProfileInput& input);
// Deletes the profile and its credential entries; the last one cannot go. Conversations that
// used it fall back to the active profile; when it was active, the first remaining one is.
Result<void> delete_profile(Pool& pool, platform::CredentialStore& credentials,
                            std::string_view id);
// Makes the profile the active one.
Result<void> activate_profile(Pool& pool, std::string_view id);

// "No profile with id `ID`" (not found).
Error no_profile_error(std::string_view id);

}  // namespace pavonix::storage
