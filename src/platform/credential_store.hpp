// Where secrets live, outside the database: named entries (the API key under "api_key"; later
// a profile's key or an MCP server's header) in the operating system's credential store.
//
// Backends: the desktop's Secret Service (libsecret over D-Bus) and, for machines without one,
// a file readable only by its owner in the data directory. `make_credential_store` picks one
// from PAVONIX_CREDENTIAL_STORE. Secrets never reach the log or an error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_dir.hpp"
#include "platform/result.hpp"

namespace pavonix::platform {

// The entry that holds the API key of the settings.
inline constexpr std::string_view kApiKeyCredential = "api_key";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored under `name`; nullopt when there is no such entry (an empty secret is a
  // present "").
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  // Replaces any earlier secret under `name`; an empty one is stored as an empty secret.
  virtual Result<void> set(std::string_view name, std::string_view secret) = 0;
  // Removes the entry; removing one that is not there is not an error.
  virtual Result<void> remove(std::string_view name) = 0;
  // For diagnostics: "Secret Service" or "file /path/credentials.json".
  virtual std::string name() const = 0;
};

// A Secret Service call that has not finished by then is cancelled, so a locked keyring or an
// unanswered password prompt cannot hang the program.
inline constexpr std::chrono::milliseconds kSecretServiceTimeout = std::chrono::seconds(10);

// The file the file backend keeps inside the data directory.
inline constexpr std::string_view kCredentialFileName = "credentials.json";

// Whether DBUS_SESSION_BUS_ADDRESS names a running session bus. GLib would start a bus of its
// own for an unset, empty or "autolaunch:" address, and with it a keyring that may put up a
// password prompt nobody answers.
bool has_session_bus(const EnvLookup& env = process_env);

// The Secret Service backend, entry attributes "service" = the bundle identifier and
// "account" = the entry's name, in the default collection. Every call first checks the process
// environment for a session bus and fails without touching D-Bus when there is none.
std::unique_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds timeout = kSecretServiceTimeout);

// The file backend: `data_dir`/credentials.json, a JSON object of text entries, mode 0600 from
// the moment it exists; replaced whole (temporary file, fsync, rename) on every store.
std::unique_ptr<CredentialStore> make_file_credential_store(const std::filesystem::path& data_dir);

// The backend named by PAVONIX_CREDENTIAL_STORE: "secret-service", "file" or "auto" (also when
// unset or empty). "auto" takes the Secret Service when a session bus is set, else the file
// backend with a warning in the log. Meant to be called once, at start-up.
Result<std::unique_ptr<CredentialStore>> make_credential_store(
    const std::filesystem::path& data_dir, const EnvLookup& env = process_env);

}  // namespace pavonix::platform
