/*
 * Stores provider profiles: the rows in the `profiles` table hold names, base URLs, models and
 * headers, and the credential store holds keys and secret header values. Each public call runs in
 * one transaction. Reads turn rows into profiles with `profile_from_row` and fill in secrets with
 * `read_secrets`. Writes check their input with the `checked_*` helpers and the name check, write
 * the row, and then write the credential entries with `store_secrets` right before the commit,
 * since the store cannot be rolled back. A deletion commits first and only then removes the
 * entries. The first profile also reads the old `api_key` settings row, which is dropped once its
 * key is saved.
 */
#include "storage/profile_repo.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "records/settings.hpp"

namespace pavonix::storage {

using platform::Json;
using records::Profile;
using records::ProfileHeader;

namespace {

// Counted in UTF-8 code points, not bytes (see `checked_name`).
constexpr std::size_t kMaxNameCharacters = 100;

// `position` is assigned at insert as the previous maximum plus one, so this lists profiles in the
// order they were made; `rowid` breaks ties.
constexpr std::string_view kSelectProfiles =
    "SELECT id, name, api_base, model, headers_json, active FROM profiles "
    "ORDER BY position, rowid";
constexpr std::string_view kSelectProfile =
    "SELECT id, name, api_base, model, headers_json, active FROM profiles WHERE id = ?";
// `active DESC` puts the active row first; with no active row it picks the first by position, the
// same profile `load_profiles` marks active.
constexpr std::string_view kSelectActive =
    "SELECT id, name, api_base, model, headers_json, active FROM profiles "
    "ORDER BY active DESC, position, rowid LIMIT 1";
// Compares names without regard to case and skips the profile's own id, so an update may keep its
// own name. On create the id is fresh, so no row is skipped.
constexpr std::string_view kNameTaken =
    "SELECT 1 FROM profiles WHERE name = ? COLLATE NOCASE AND id <> ?";
// With an empty table, `max(position)` is NULL, so the new position is -1 + 1 = 0. With positions
// 0, 1 and 2 it is 3.
constexpr std::string_view kInsertProfile =
    "INSERT INTO profiles (id, name, api_base, model, headers_json, active, position) "
    "VALUES (?, ?, ?, ?, ?, ?, (SELECT coalesce(max(position), -1) + 1 FROM profiles))";
constexpr std::string_view kUpdateProfile =
    "UPDATE profiles SET name = ?, api_base = ?, model = ?, headers_json = ? WHERE id = ?";
constexpr std::string_view kDeleteProfile = "DELETE FROM profiles WHERE id = ?";
// Conversations left without a profile fall back to the active one.
constexpr std::string_view kForgetProfile =
    "UPDATE conversations SET profile_id = NULL, model = NULL WHERE profile_id = ?";
constexpr std::string_view kDeactivateAll = "UPDATE profiles SET active = 0 WHERE active = 1";
constexpr std::string_view kActivate = "UPDATE profiles SET active = 1 WHERE id = ?";
// Picks the first remaining profile by the same ordering as `kSelectProfiles`.
constexpr std::string_view kActivateFirst =
    "UPDATE profiles SET active = 1 WHERE id = (SELECT id FROM profiles ORDER BY position, "
    "rowid LIMIT 1)";
constexpr std::string_view kCountProfiles = "SELECT count(*) FROM profiles";
// Written by versions before the credential store; the first profile's key until it is saved.
constexpr std::string_view kLegacyKey = "SELECT value FROM settings WHERE key = 'api_key'";
constexpr std::string_view kDeleteLegacyKey = "DELETE FROM settings WHERE key = 'api_key'";

// Headers the request itself sets; a profile cannot replace them without breaking it.
constexpr std::array<std::string_view, 5> kReservedHeaders = {
    "host", "content-length", "content-type", "transfer-encoding", "connection"};

// Each byte is cast to unsigned char before `std::tolower`, because passing a negative `char` is
// undefined.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  // "X-Api-Key" passes, while "X Key" fails on the space and "" fails because it is empty.
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
  });
}

// A line break in a value would let it smuggle in headers of its own.
bool has_control_character(std::string_view value) {
  // Tab is the only control byte allowed. Bytes from 0x80 up pass, so UTF-8 text in a value is
  // kept.
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// A secret header is stored with its name only. For example, Authorization and X-Org give
// `[{"name":"Authorization"},{"name":"X-Org","value":"abc"}]`, and the secret value comes back
// from the credential store in `read_secrets`.
std::string encode_headers(const std::vector<ProfileHeader>& headers) {
  Json list = Json::array();
  for (const auto& header : headers) {
    Json item = {{"name", header.name}};
    if (!is_secret_header(header.name)) item["value"] = header.value;
    list.push_back(std::move(item));
  }
  return platform::to_compact(list);
}

// Stored JSON that does not decode loses only the headers: the profile still loads.
std::vector<ProfileHeader> decode_headers(const std::string& text) {
  // Items that are not objects or lack a string `name` are skipped. A missing or non-string
  // `value` reads as "", which is also how secret headers arrive before `read_secrets`.
  std::vector<ProfileHeader> headers;
  auto doc = platform::JsonDocument::parse(text);
  if (!doc || !doc->value().is_array()) return headers;
  for (const auto& item : doc->value()) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
    ProfileHeader header{item["name"].get<std::string>(), ""};
    if (auto value = item.find("value"); value != item.end() && value->is_string()) {
      header.value = value->get<std::string>();
    }
    headers.push_back(std::move(header));
  }
  return headers;
}

// The column order matches all three profile SELECTs: id, name, api_base, model, headers_json,
// active.
Profile profile_from_row(const Row& row) {
  Profile profile;
  profile.id = row.text_or_empty(0);
  profile.name = row.text_or_empty(1);
  profile.api_base = row.text_or_empty(2);
  profile.model = row.text_or_empty(3);
  profile.headers = decode_headers(row.text_or_empty(4));
  profile.active = row.integer(5) != 0;
  return profile;
}

// The secret under `entry`; nullopt when there is none, and with a warning when the store
// cannot give it (its message never holds a secret).
std::optional<std::string> read_secret(platform::CredentialStore& credentials,
                                       const std::string& entry) {
  // A failure is logged with only the entry name and the store's message. The caller then sees
  // nullopt, just as for an absent entry.
  auto secret = credentials.get(entry);
  if (!secret) {
    spdlog::warn("The stored secret `{}` could not be read: {}", entry, secret.error().message);
    return std::nullopt;
  }
  return std::move(*secret);
}

// Fills in the key and the secret headers' values. The first profile falls back on the key row
// of versions before the credential store.
template <class Tx>
Result<void> read_secrets(Tx& tx, platform::CredentialStore& credentials, Profile& profile) {
  // The legacy row is read first so that a key in the credential store, when there is one,
  // overrides it below.
  if (profile.id == kFirstProfileId) {
    auto legacy = tx.template fetch_all<std::string>(
        kLegacyKey, {}, [](const Row& row) { return row.text_or_empty(0); });
    PAVONIX_TRY(legacy);
    if (!legacy->empty()) profile.api_key = legacy->front();
  }
  // With no stored entry, `api_key` stays the legacy value or empty.
  if (auto key = read_secret(credentials, key_entry(profile.id))) profile.api_key = std::move(*key);
  for (auto& header : profile.headers) {
    if (!is_secret_header(header.name)) continue;
    // A secret header whose entry is missing or unreadable gets an empty value.
    header.value = read_secret(credentials, header_entry(profile.id, header.name)).value_or("");
  }
  return {};
}

Error profile_refusal(std::string text) {
  return Error(std::move(text), ErrorKind::invalid_argument);
}

Result<std::string> checked_name(std::string_view name) {
  std::string trimmed(platform::trim_whitespace(name));
  if (trimmed.empty()) return std::unexpected(profile_refusal("A profile needs a name"));
  std::size_t characters = 0;
  // Counts bytes that are not continuation bytes (10xxxxxx): "é" is two bytes but one character.
  // 100 characters pass and 101 are refused.
  for (unsigned char c : trimmed) characters += (c & 0xC0) != 0x80;
  if (characters > kMaxNameCharacters) {
    return std::unexpected(profile_refusal(
        fmt::format("A profile's name is at most {} characters long", kMaxNameCharacters)));
  }
  return trimmed;
}

Result<std::string> checked_base(std::string_view api_base) {
  std::string trimmed(platform::trim_whitespace(api_base));
  if (trimmed.rfind("http://", 0) != 0 && trimmed.rfind("https://", 0) != 0) {
    return std::unexpected(profile_refusal(
        fmt::format("The base URL `{}` is not an http:// or https:// address.", api_base)));
  }
  return trimmed;
}

// The headers as given, each without a value taking the one stored under its name.
Result<std::vector<ProfileHeader>> checked_headers(const std::vector<ProfileHeaderInput>& given,
                                                   const std::vector<ProfileHeader>& stored) {
  std::vector<ProfileHeader> headers;
  for (const auto& input : given) {
    const std::string name(platform::trim_whitespace(input.name));
    // The lowered name drives the reserved and duplicate checks, so "Content-Type" is reserved and
    // "X-A" after "x-a" counts as given twice. The trimmed name keeps its case when stored.
    const std::string lower = lower_ascii(name);
    if (!is_token(name)) {
      return std::unexpected(profile_refusal(fmt::format("`{}` is not a header name", input.name)));
    }
    if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lower) !=
        kReservedHeaders.end()) {
      return std::unexpected(profile_refusal(
          fmt::format("The header `{}` is set by Pavonix itself and cannot be given", name)));
    }
    if (std::any_of(headers.begin(), headers.end(),
                    [&](const ProfileHeader& h) { return lower_ascii(h.name) == lower; })) {
      return std::unexpected(profile_refusal(fmt::format("The header `{}` is given twice", name)));
    }
    std::string value;
    // A given value, even "", replaces the stored one. Without a value, a stored header with the
    // same name in any case lends its value, or the value is "" when none matches. On create,
    // `stored` is empty.
    if (input.value) {
      value = *input.value;
    } else if (auto old = std::find_if(
                   stored.begin(), stored.end(),
                   [&](const ProfileHeader& h) { return lower_ascii(h.name) == lower; });
               old != stored.end()) {
      value = old->value;
    }
    // Checked after the value is resolved, so values carried over from storage are checked too.
    if (has_control_character(value)) {
      return std::unexpected(profile_refusal(fmt::format(
          "The value of the header `{}` holds a line break or another control character", name)));
    }
    headers.push_back({name, std::move(value)});
  }
  return headers;
}

template <class Tx>
Result<void> refuse_taken_name(Tx& tx, const std::string& name, std::string_view id) {
  // One element per matching row; any match means the name is taken, and that is reported as a
  // conflict rather than an invalid argument.
  auto taken =
      PAVONIX_TRY(tx.template fetch_all<int>(kNameTaken, {name, id}, [](const Row&) { return 1; }));
  if (!taken.empty()) {
    return fail(fmt::format("A profile named `{}` exists already", name), ErrorKind::conflict);
  }
  return {};
}

template <class Tx>
Result<Profile> find_profile(Tx& tx, std::string_view id) {
  // Only not_found becomes the profile-specific message; other database errors pass through
  // unchanged.
  auto found = tx.template fetch_one<Profile>(kSelectProfile, {id}, profile_from_row);
  if (!found && found.error().kind == ErrorKind::not_found) {
    return std::unexpected(no_profile_error(id));
  }
  return found;
}

// Writes the key and the secret header values of `profile`, and removes the entries of secret
// headers it no longer has. The credential store cannot be rolled back, so callers do this
// last, right before their commit.
Result<void> store_secrets(platform::CredentialStore& credentials, const Profile& profile,
                           const std::vector<ProfileHeader>& before,
                           const std::optional<std::string>& new_key) {
  // nullopt leaves the key entry alone, "" removes it, and any other text replaces it.
  if (new_key) {
    if (new_key->empty()) {
      PAVONIX_TRY(credentials.remove(key_entry(profile.id)));
    } else {
      PAVONIX_TRY(credentials.set(key_entry(profile.id), *new_key));
    }
  }
  // Every current secret header is rewritten on each save, changed or not.
  for (const auto& header : profile.headers) {
    if (is_secret_header(header.name)) {
      PAVONIX_TRY(credentials.set(header_entry(profile.id, header.name), header.value));
    }
  }
  // An old secret header whose name, in any case, is no longer present loses its entry. A change
  // only of case keeps the entry, because `header_entry` lowers the name.
  for (const auto& old : before) {
    const bool kept = std::any_of(
        profile.headers.begin(), profile.headers.end(),
        [&](const ProfileHeader& h) { return lower_ascii(h.name) == lower_ascii(old.name); });
    if (!kept && is_secret_header(old.name)) {
      PAVONIX_TRY(credentials.remove(header_entry(profile.id, old.name)));
    }
  }
  return {};
}

// The deleted key row is overwritten in the database file, but earlier images of its page stay
// in the write-ahead log until a checkpoint empties it.
void forget_old_pages(Pool& pool) {
  // Runs after the commit, so a failure is only logged at debug level and does not fail the save.
  if (auto done = pool.execute("PRAGMA wal_checkpoint(TRUNCATE)"); !done) {
    spdlog::debug("Could not empty the write-ahead log: {}", done.error().message);
  }
}

}  // namespace

std::string key_entry(std::string_view profile_id) {
  // For example, id "abc" gives "profile:abc:api_key", while the first profile uses the entry of
  // earlier versions.
  if (profile_id == kFirstProfileId) return std::string(platform::kApiKeyCredential);
  return fmt::format("profile:{}:api_key", profile_id);
}

std::string header_entry(std::string_view profile_id, std::string_view header_name) {
  // The name is lowered, so "Authorization" and "authorization" share
  // "profile:abc:header:authorization".
  return fmt::format("profile:{}:header:{}", profile_id, lower_ascii(header_name));
}

bool is_secret_header(std::string_view name) {
  const std::string lower = lower_ascii(name);
  // A substring match in any case: "X-Api-Key" and "X-Auth-Token" both count as secret.
  for (std::string_view part : {"auth", "key", "token", "secret", "password", "cookie"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

Error no_profile_error(std::string_view id) {
  return Error(fmt::format("No profile with id `{}`", id), ErrorKind::not_found);
}

Profile default_profile() {
  // A default-constructed `AppSettings` supplies the base URL and model.
  const records::AppSettings defaults;
  Profile profile;
  profile.id = kFirstProfileId;
  profile.name = kFirstProfileName;
  profile.api_base = defaults.api_base;
  profile.model = defaults.model;
  profile.active = true;
  return profile;
}

Result<std::vector<Profile>> load_profiles(Pool& pool, platform::CredentialStore& credentials) {
  // The write lock, held through reading the secrets, takes turns with saves: a load never sees
  // the rows of one save and the key of another.
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::immediate));
  auto profiles = PAVONIX_TRY(tx.fetch_all<Profile>(kSelectProfiles, {}, profile_from_row));
  if (profiles.empty()) profiles.push_back(default_profile());
  // A table without an active row (edited by hand) has its first profile active.
  if (std::none_of(profiles.begin(), profiles.end(), [](const Profile& p) { return p.active; })) {
    // Fixed only in the answer; the table is not written.
    profiles.front().active = true;
  }
  // Secrets are read inside the immediate transaction, so a concurrent save cannot change the key
  // between the row read and the secret read.
  for (auto& profile : profiles) PAVONIX_TRY(read_secrets(tx, credentials, profile));
  PAVONIX_TRY(tx.commit());
  return profiles;
}

Result<Profile> load_active_profile(Pool& pool, platform::CredentialStore& credentials) {
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::immediate));
  auto rows = PAVONIX_TRY(tx.fetch_all<Profile>(kSelectActive, {}, profile_from_row));
  Profile profile = rows.empty() ? default_profile() : std::move(rows.front());
  // Marked active even when the row came first by position without being active, which matches
  // `load_profiles`.
  profile.active = true;
  PAVONIX_TRY(read_secrets(tx, credentials, profile));
  PAVONIX_TRY(tx.commit());
  return profile;
}

Result<Profile> create_profile(Pool& pool, platform::CredentialStore& credentials,
                               const ProfileInput& input) {
  // Only the name and base URL are required. The model defaults to "", and headers are checked
  // against no stored ones, so a header without a value gets "".
  if (!input.name) return std::unexpected(profile_refusal("A profile needs a name"));
  if (!input.api_base) return std::unexpected(profile_refusal("A profile needs a base URL"));
  Profile profile;
  profile.id = platform::new_uuid_v4();
  profile.name = PAVONIX_TRY(checked_name(*input.name));
  profile.api_base = PAVONIX_TRY(checked_base(*input.api_base));
  profile.model = std::string(platform::trim_whitespace(input.model.value_or("")));
  if (input.headers) profile.headers = PAVONIX_TRY(checked_headers(*input.headers, {}));
  // The key is passed to `store_secrets` as given, so an absent key and "" both write no entry,
  // and "" removes any existing one.
  profile.api_key = input.api_key.value_or("");

  auto tx = PAVONIX_TRY(pool.begin());
  PAVONIX_TRY(refuse_taken_name(tx, profile.name, profile.id));
  // Inserted inactive (0); it becomes active only through `activate_profile` or after a deletion.
  PAVONIX_TRY(tx.execute(kInsertProfile, {profile.id, profile.name, profile.api_base, profile.model,
                                          encode_headers(profile.headers), 0}));
  // A failure here returns before the commit, so the row is never committed.
  PAVONIX_TRY(store_secrets(credentials, profile, {}, input.api_key));
  PAVONIX_TRY(tx.commit());
  return profile;
}

Result<Profile> update_profile(Pool& pool, platform::CredentialStore& credentials,
                               std::string_view id, const ProfileInput& input) {
  auto tx = PAVONIX_TRY(pool.begin());
  // Secrets are read so that the answer carries the key, and so that `before` holds the secret
  // header values that valueless inputs reuse.
  Profile profile = PAVONIX_TRY(find_profile(tx, id));
  PAVONIX_TRY(read_secrets(tx, credentials, profile));
  const std::vector<ProfileHeader> before = profile.headers;
  if (input.name) profile.name = PAVONIX_TRY(checked_name(*input.name));
  if (input.api_base) profile.api_base = PAVONIX_TRY(checked_base(*input.api_base));
  if (input.model) profile.model = std::string(platform::trim_whitespace(*input.model));
  if (input.headers) profile.headers = PAVONIX_TRY(checked_headers(*input.headers, before));
  if (input.api_key) profile.api_key = *input.api_key;

  // Checked even when the name is unchanged; the own id is excluded, so that is not a conflict.
  PAVONIX_TRY(refuse_taken_name(tx, profile.name, profile.id));
  PAVONIX_TRY(tx.execute(kUpdateProfile, {profile.name, profile.api_base, profile.model,
                                          encode_headers(profile.headers), profile.id}));
  std::int64_t legacy_rows = 0;
  // Only the first profile has the old settings row. Once its key is given, the credential entry
  // holds it and the row goes.
  if (input.api_key && profile.id == kFirstProfileId) {
    legacy_rows = PAVONIX_TRY(tx.execute(kDeleteLegacyKey));
  }
  PAVONIX_TRY(store_secrets(credentials, profile, before, input.api_key));
  PAVONIX_TRY(tx.commit());
  // The checkpoint must follow the commit so that the deleted row's old page images are flushed
  // out of the log.
  if (legacy_rows > 0) forget_old_pages(pool);
  return profile;
}

Result<void> delete_profile(Pool& pool, platform::CredentialStore& credentials,
                            std::string_view id) {
  auto tx = PAVONIX_TRY(pool.begin());
  Profile profile = PAVONIX_TRY(find_profile(tx, id));
  const auto count = PAVONIX_TRY(tx.fetch_one<std::int64_t>(
      kCountProfiles, {}, [](const Row& row) { return row.integer(0); }));
  // The count includes the profile being deleted, so 1 means it is the last one.
  if (count <= 1) {
    return fail("The last profile cannot be deleted; add another one first", ErrorKind::conflict);
  }
  PAVONIX_TRY(tx.execute(kDeleteProfile, {id}));
  PAVONIX_TRY(tx.execute(kForgetProfile, {id}));
  // The deleted profile was active, so the first remaining one takes its place in the same
  // transaction.
  if (profile.active) PAVONIX_TRY(tx.execute(kActivateFirst));
  PAVONIX_TRY(tx.commit());
  // The profile is gone whatever becomes of its secrets; one the store cannot remove now is
  // only noted (by entry name), since nothing reads it any more.
  std::vector<std::string> entries = {key_entry(profile.id)};
  // The key entry is always listed, even when no key was stored, along with one entry for each
  // secret header found in the deleted row.
  for (const auto& header : profile.headers) {
    if (is_secret_header(header.name)) entries.push_back(header_entry(profile.id, header.name));
  }
  for (const auto& entry : entries) {
    if (auto removed = credentials.remove(entry); !removed) {
      spdlog::warn("Could not remove the credential entry `{}` of a deleted profile: {}", entry,
                   removed.error().message);
    }
  }
  return {};
}

Result<void> activate_profile(Pool& pool, std::string_view id) {
  auto tx = PAVONIX_TRY(pool.begin());
  // An unknown id fails with not_found before any row changes. Deactivating all profiles and then
  // activating one in the same transaction leaves exactly one active.
  PAVONIX_TRY(find_profile(tx, id));
  PAVONIX_TRY(tx.execute(kDeactivateAll));
  PAVONIX_TRY(tx.execute(kActivate, {id}));
  return tx.commit();
}

}  // namespace pavonix::storage
