#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::platform {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Every log event at every level, as "level message" lines, while it exists.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Sets (or, for nullopt, removes) one variable of the process environment until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : name_(name), previous_(process_env(name)) {
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> previous_;
};

// The entry, or "error: ..." when reading it failed.
std::optional<std::string> entry(CredentialStore& store, std::string_view name) {
  auto got = store.get(name);
  if (!got) return "error: " + got.error().message;
  return *got;
}

// ---- file backend ----

TEST(FileCredentialStore, RoundTripsAndReplacesWithOwnerOnlyMode) {
  TempDir dir;
  const fs::path data_dir = dir / "data";  // created by the first store
  const fs::path file = data_dir / "credentials.json";
  auto store = make_file_credential_store(data_dir);

  auto missing = store->get(kApiKeyCredential);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);

  // A wide-open umask must not widen the file's mode.
  mode_t old_umask = ::umask(0);
  const std::string secrets[] = {"sk-first", "sk-\"quoted\"\\ ünïcödé\n", std::string("a\0b", 3),
                                 ""};
  for (const auto& secret : secrets) {
    auto stored = store->set(kApiKeyCredential, secret);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(mode_of(file), 0600u);
    // A fresh instance reads what the file holds, not what an object remembers.
    auto loaded = make_file_credential_store(data_dir)->get(kApiKeyCredential);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(*loaded) << "entry missing after storing";
    EXPECT_EQ(**loaded, secret);
  }
  ::umask(old_umask);
  // Only the file itself: no temporary file is left behind.
  EXPECT_EQ(names_in(data_dir), std::vector<std::string>{"credentials.json"});
}

TEST(FileCredentialStore, DamagedFileIsAnErrorWithoutItsContentAndIsReplacedOnStore) {
  const std::string cases[] = {
      R"({"api_key":"sk-secret-1)",                       // cut short
      "sk-secret-1",                                      // not JSON
      "",                                                 // empty file
      R"(["sk-secret-1"])",                               // not an object
      R"({"api_key":5})",                                 // entry is not text
      R"({"api_key":"sk-secret-1","api_key":"sk-two"})",  // entry given twice
  };
  for (const auto& content : cases) {
    TempDir dir;
    test::write_file_bytes(dir / "credentials.json", content);
    auto store = make_file_credential_store(dir.path());
    test::LogCapture log("%l %v");

    auto loaded = store->get(kApiKeyCredential);
    ASSERT_FALSE(loaded) << content;
    EXPECT_NE(loaded.error().message.find("is damaged"), std::string::npos)
        << loaded.error().message;
    EXPECT_EQ(loaded.error().message.find("sk-secret-1"), std::string::npos)
        << loaded.error().message;

    ASSERT_TRUE(store->set(kApiKeyCredential, "sk-new")) << content;
    auto reloaded = store->get(kApiKeyCredential);
    ASSERT_TRUE(reloaded && *reloaded) << content;
    EXPECT_EQ(**reloaded, "sk-new");
    EXPECT_EQ(mode_of(dir / "credentials.json"), 0600u);
    EXPECT_EQ(count_of(log.text(), "warning Replacing the damaged credential file"), 1u);
    EXPECT_EQ(log.text().find("sk-secret-1"), std::string::npos) << log.text();
  }
}

TEST(FileCredentialStore, NamedEntriesAreIndependentAndRemovable) {
  TempDir dir;
  test::write_file_bytes(dir / "credentials.json", R"({"other":"kept"})");
  auto store = make_file_credential_store(dir.path());
  ASSERT_TRUE(store->set(kApiKeyCredential, "sk-1"));
  ASSERT_TRUE(store->set("profile:work", "sk-work"));
  EXPECT_EQ(test::read_file_bytes(dir / "credentials.json"),
            "{\"api_key\":\"sk-1\",\"other\":\"kept\",\"profile:work\":\"sk-work\"}\n");

  ASSERT_TRUE(store->remove("profile:work"));
  ASSERT_TRUE(store->remove("never-stored")) << "removing what is not there is no error";
  EXPECT_EQ(entry(*store, "profile:work"), std::optional<std::string>());
  EXPECT_EQ(entry(*store, kApiKeyCredential), std::optional<std::string>("sk-1"));
  EXPECT_EQ(entry(*store, "other"), std::optional<std::string>("kept"));
  EXPECT_EQ(mode_of(dir / "credentials.json"), 0600u);
}

TEST(FileCredentialStore, UnusablePathGivesErrorsAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder where the file should be: neither readable as a file nor replaceable by one.
  fs::create_directory(dir / "credentials.json");
  auto store = make_file_credential_store(dir.path());

  auto loaded = store->get(kApiKeyCredential);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("Credential store unavailable: cannot read"),
            std::string::npos)
      << loaded.error().message;

  auto stored = store->set(kApiKeyCredential, "sk-1");
  ASSERT_FALSE(stored);
  // Left alone: an unreadable file may hold entries that replacing it would lose.
  EXPECT_NE(stored.error().message.find("Credential store unavailable: cannot read"),
            std::string::npos)
      << stored.error().message;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"credentials.json"});
}

// ---- choosing a backend ----

TEST(CredentialStoreFactory, ChoosesTheBackendNamedByTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string backend;   // name prefix of the chosen store
    std::size_t warnings;  // "kept in a file" warnings logged
  };
  const std::string bus = "unix:path=/run/user/1000/bus";
  const Case cases[] = {
      // default is auto: no bus, so the file, with one warning
      {{}, "file ", 1},
      {{{"PAVONIX_CREDENTIAL_STORE", "auto"}, {"DBUS_SESSION_BUS_ADDRESS", ""}}, "file ", 1},
      // an autolaunch address would start a bus of its own, so it counts as none
      {{{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}}, "file ", 1},
      {{{"PAVONIX_CREDENTIAL_STORE", ""}, {"DBUS_SESSION_BUS_ADDRESS", bus}}, "Secret Service", 0},
      {{{"PAVONIX_CREDENTIAL_STORE", "auto"}, {"DBUS_SESSION_BUS_ADDRESS", bus}},
       "Secret Service",
       0},
      // asked for explicitly: no warning, whatever the bus
      {{{"PAVONIX_CREDENTIAL_STORE", "file"}, {"DBUS_SESSION_BUS_ADDRESS", bus}}, "file ", 0},
      {{{"PAVONIX_CREDENTIAL_STORE", "secret-service"}, {"DBUS_SESSION_BUS_ADDRESS", bus}},
       "Secret Service",
       0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    test::LogCapture log("%l %v");
    // Choosing a backend touches neither D-Bus nor the file.
    auto store = make_credential_store(dir.path(), fake_env(c.env));
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_TRUE((*store)->name().starts_with(c.backend)) << (*store)->name();
    EXPECT_EQ(count_of(log.text(), "(mode 0600)"), c.warnings) << log.text();
    EXPECT_EQ(count_of(log.text(), "warning "), c.warnings) << log.text();
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(CredentialStoreFactory, RefusesUnknownValuesAndSecretServiceWithoutBus) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{{"PAVONIX_CREDENTIAL_STORE", "keychain"}},
       "Unknown credential store `keychain` in PAVONIX_CREDENTIAL_STORE; accepted values: "
       "secret-service, file, auto"},
      // names are exact
      {{{"PAVONIX_CREDENTIAL_STORE", "File"}}, "Unknown credential store `File`"},
      {{{"PAVONIX_CREDENTIAL_STORE", "secret-service"}},
       "Credential store unavailable: PAVONIX_CREDENTIAL_STORE is secret-service but no D-Bus "
       "session bus is set in DBUS_SESSION_BUS_ADDRESS"},
      {{{"PAVONIX_CREDENTIAL_STORE", "secret-service"}, {"DBUS_SESSION_BUS_ADDRESS", ""}},
       "Credential store unavailable: PAVONIX_CREDENTIAL_STORE is secret-service"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto store = make_credential_store(dir.path(), fake_env(c.env));
    ASSERT_FALSE(store) << c.message;
    EXPECT_TRUE(store.error().message.starts_with(c.message)) << store.error().message;
  }
}

// ---- the Secret Service backend without a usable bus ----

TEST(CredentialStoreBus, SecretServiceRefusesWithoutBusBeforeTouchingDbus) {
  // Each would make GLib start a bus of its own (and with it a keyring that prompts).
  const std::optional<std::string> addresses[] = {
      std::nullopt, "", "autolaunch:", "unix:path=/nonexistent;autolaunch:"};
  auto store = make_secret_service_store();
  for (const auto& address : addresses) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    const std::string refusal =
        "Credential store unavailable: no D-Bus session bus is set in DBUS_SESSION_BUS_ADDRESS, "
        "and none is started (PAVONIX_CREDENTIAL_STORE=file keeps the API key in a file "
        "instead)";
    auto loaded = store->get(kApiKeyCredential);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, refusal);
    auto stored = store->set(kApiKeyCredential, "sk-1");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, refusal);
  }
}

// A unix socket that accepts connections (the kernel queues them) but never answers.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentBus() { ::close(fd_); }
  bool ok() const { return fd_ >= 0 && bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(CredentialStoreBus, SilentBusGivesATimeOutInsteadOfHanging) {
  TempDir dir;
  SilentBus silent(dir / "silent");
  ASSERT_TRUE(silent.ok());
  auto store = make_secret_service_store(std::chrono::milliseconds(300));
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "silent").string());
  const std::string timed_out =
      "Credential store unavailable: the Secret Service did not answer within 0.3 seconds "
      "(PAVONIX_CREDENTIAL_STORE=file keeps the API key in a file instead)";
  auto loaded = store->get(kApiKeyCredential);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, timed_out);
  // The store call may find libsecret's shared set-up still cancelled by the load's deadline;
  // either way the service did not answer.
  auto stored = store->set(kApiKeyCredential, "sk-1");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, timed_out);
}

// A test of its own: a timed-out call leaves libsecret's shared set-up cancelled for a while,
// which would hide GLib's own message here.
TEST(CredentialStoreBus, MissingBusGivesGLibsMessage) {
  TempDir dir;
  auto store = make_secret_service_store(std::chrono::milliseconds(300));
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "absent").string());
  auto loaded = store->get(kApiKeyCredential);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("Credential store unavailable: "))
      << loaded.error().message;
  EXPECT_EQ(loaded.error().message.find("did not answer"), std::string::npos)
      << loaded.error().message;
}

// ---- the Secret Service backend against a real keyring (tests/run_with_keyring.sh) ----

struct CommandResult {
  int status;
  std::string output;
};

// Runs a shell command and collects its standard output.
CommandResult run_command(const std::string& command) {
  CommandResult result{-1, ""};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, got);
  }
  result.status = ::pclose(pipe);
  return result;
}

constexpr const char* kEntryAttributes = "service com.pavonix.app account api_key";

std::string secret_tool(const std::string& action) {
  return "timeout 20 secret-tool " + action + " " + kEntryAttributes;
}

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (process_env("PAVONIX_TEST_SECRET_SERVICE") != "1") {
      GTEST_SKIP() << "needs a keyring; run through tests/run_with_keyring.sh";
    }
    ASSERT_TRUE(has_session_bus());
    // Each test starts without the entry ("clear" fails when there was none).
    run_command(secret_tool("clear"));
    ASSERT_NE(run_command(secret_tool("lookup")).status, 0);
  }
};

TEST_F(SecretService, RoundTripAndReplaceAreSeenByOtherClients) {
  auto store = make_secret_service_store();
  EXPECT_EQ(store->name(), "Secret Service");
  auto missing = store->get(kApiKeyCredential);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);

  for (std::string secret : {"sk-first-4f1c", "sk-second \"quoted\" ünïcödé"}) {
    auto stored = store->set(kApiKeyCredential, secret);
    ASSERT_TRUE(stored) << stored.error().message;
    auto loaded = make_secret_service_store()->get(kApiKeyCredential);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, secret);
    // Another process finds the same entry under the documented attributes.
    auto lookup = run_command(secret_tool("lookup"));
    EXPECT_EQ(lookup.status, 0);
    EXPECT_EQ(lookup.output, secret);
  }
  // Replacing did not leave a second entry behind.
  auto search = run_command(secret_tool("search --all"));
  EXPECT_EQ(count_of(search.output, "label = Pavonix API key"), 1u) << search.output;
}

TEST_F(SecretService, EmptySecretIsAPresentEntry) {
  auto store = make_secret_service_store();
  ASSERT_TRUE(store->set(kApiKeyCredential, "sk-before"));
  auto stored = store->set(kApiKeyCredential, "");
  ASSERT_TRUE(stored) << stored.error().message;
  auto loaded = store->get(kApiKeyCredential);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(*loaded) << "an empty secret reads as no entry";
  EXPECT_EQ(**loaded, "");
}

TEST_F(SecretService, NamedEntriesAreIndependentAndRemovable) {
  auto store = make_secret_service_store();
  ASSERT_TRUE(store->set(kApiKeyCredential, "sk-key"));
  ASSERT_TRUE(store->set("profile:work", "sk-work"));
  EXPECT_EQ(entry(*store, "profile:work"), std::optional<std::string>("sk-work"));
  auto other = run_command(
      "timeout 20 secret-tool lookup service com.pavonix.app account "
      "profile:work");
  EXPECT_EQ(other.output, "sk-work");

  ASSERT_TRUE(store->remove("profile:work"));
  ASSERT_TRUE(store->remove("profile:work")) << "removing what is not there is no error";
  EXPECT_EQ(entry(*store, "profile:work"), std::optional<std::string>());
  EXPECT_EQ(entry(*store, kApiKeyCredential), std::optional<std::string>("sk-key"));
}

TEST_F(SecretService, AutoChoosesItWhenTheSessionHasABus) {
  TempDir dir;
  auto store = make_credential_store(dir.path());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ((*store)->name(), "Secret Service");
  ASSERT_TRUE((*store)->set(kApiKeyCredential, "sk-auto"));
  EXPECT_EQ(run_command(secret_tool("lookup")).output, "sk-auto");
  // Nothing went to a file.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace pavonix::platform
