// The Secret Service backend. The only file that includes libsecret and GLib headers.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/credential_store.hpp"

namespace pavonix::platform {

namespace {

// The keyring shows this beside the entry; the API key keeps the label it always had.
std::string label_for(std::string_view name) {
  if (name == kApiKeyCredential) return "Pavonix API key";
  return fmt::format("Pavonix: {}", name);
}

const SecretSchema* entry_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kBundleIdentifier.data();  // a literal, so NUL-terminated
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Ends with the way out, for desktops that set a bus but run no Secret Service.
Error unavailable(std::string_view detail) {
  return Error(
      fmt::format("Credential store unavailable: {} (PAVONIX_CREDENTIAL_STORE=file keeps the API "
                  "key in a file instead)",
                  detail),
      ErrorKind::unavailable);
}

// Owns a GError and frees it however the call ends.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// Cancels one call's GCancellable when the call outlives its time limit. Destroying it ends
// the watch at once.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : watchdog_([this, cancellable, limit](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          expired_ = true;
          g_cancellable_cancel(cancellable);
        }) {}

  // The watchdog thread is joined by the jthread; the stop request wakes it first.
  ~Deadline() = default;

  bool expired() const { return expired_; }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::atomic<bool> expired_ = false;
  std::jthread watchdog_;  // last: it starts once the members it uses exist
};

// One bounded call: a fresh cancellable that the deadline cancels.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()), deadline_(cancellable_, limit) {}
  ~BoundedCall() { g_object_unref(cancellable_); }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The text of a failed call: a time-out says so, anything else gives GLib's message. Only
  // deadlines cancel, and libsecret shares its connection set-up between calls, so a call can
  // also end cancelled by an earlier call's deadline: the service did not answer that one.
  Error failure(const GError* error) const {
    if (deadline_.expired() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return unavailable(fmt::format("the Secret Service did not answer within {} seconds",
                                     std::chrono::duration<double>(limit_).count()));
    }
    return unavailable(error != nullptr ? error->message : "unknown error");
  }

 private:
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  Deadline deadline_;  // after the cancellable, which it uses
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<std::optional<std::string>> get(std::string_view name) override {
    std::lock_guard lock(mutex_);
    PAVONIX_TRY(require_bus());
    const std::string account(name);
    BoundedCall call(timeout_);
    GErrorHolder error;
    SecretValue* value = secret_password_lookup_binary_sync(
        entry_schema(), call.cancellable(), &error.error, "service", kBundleIdentifier.data(),
        "account", account.c_str(), nullptr);
    if (error.error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(call.failure(error.error));
    }
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return secret;
  }

  Result<void> set(std::string_view name, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    PAVONIX_TRY(require_bus());
    const std::string account(name);
    const std::string label = label_for(name);
    BoundedCall call(timeout_);
    GErrorHolder error;
    // Stored as bytes with their length, so any text (even one holding NUL) round-trips.
    SecretValue* value = secret_value_new(secret.empty() ? "" : secret.data(),
                                          static_cast<gssize>(secret.size()), "text/plain");
    gboolean stored = secret_password_store_binary_sync(
        entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, call.cancellable(),
        &error.error, "service", kBundleIdentifier.data(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) return std::unexpected(call.failure(error.error));
    return {};
  }

  Result<void> remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    PAVONIX_TRY(require_bus());
    const std::string account(name);
    BoundedCall call(timeout_);
    GErrorHolder error;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(entry_schema(), call.cancellable(), &error.error, "service",
                               kBundleIdentifier.data(), "account", account.c_str(), nullptr);
    if (error.error != nullptr) return std::unexpected(call.failure(error.error));
    return {};
  }

  std::string name() const override { return "Secret Service"; }

 private:
  // GLib reads the bus address from the process environment, so that is what is checked.
  static Result<void> require_bus() {
    if (has_session_bus(process_env)) return {};
    return std::unexpected(unavailable(
        "no D-Bus session bus is set in DBUS_SESSION_BUS_ADDRESS, and none is started"));
  }

  std::chrono::milliseconds timeout_;
  // One call at a time: a second caller waits for the first rather than racing its prompt.
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceStore>(timeout);
}

}  // namespace pavonix::platform
