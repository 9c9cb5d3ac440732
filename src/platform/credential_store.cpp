#include "platform/credential_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/file_descriptor.hpp"
#include "platform/json_reader.hpp"

namespace pavonix::platform {

namespace {

namespace fs = std::filesystem;

// Far above any real file; a bigger one is not ours.
constexpr std::size_t kMaxCredentialFileSize = 1 << 20;

std::string os_error(int error_number) {
  return std::generic_category().message(error_number);
}

// Removes a temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(fs::path data_dir)
      : data_dir_(std::move(data_dir)), file_(data_dir_ / kCredentialFileName) {}

  Result<std::optional<std::string>> get(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto text = PAVONIX_TRY(read_text());
    if (!text) return std::nullopt;
    auto entries = PAVONIX_TRY(parse_entries(*text));
    auto found = entries.find(name);
    if (found == entries.end()) return std::nullopt;
    return found->get<std::string>();
  }

  Result<void> set(std::string_view name, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    Json entries = PAVONIX_TRY(entries_to_change());
    entries[std::string(name)] = std::string(secret);
    return replace_file(to_compact(entries) + "\n");
  }

  Result<void> remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    Json entries = PAVONIX_TRY(entries_to_change());
    if (entries.erase(std::string(name)) == 0) return {};
    return replace_file(to_compact(entries) + "\n");
  }

  std::string name() const override { return "file " + file_.string(); }

 private:
  Error damaged() const {
    // The parser's own message may quote the file's content, so it stays out of the text.
    return Error(fmt::format(
        "Credential file {} is damaged (expected a JSON object of text entries); save the API "
        "key again to replace it",
        file_.string()));
  }

  Error unavailable(std::string_view what, int error_number) const {
    return Error(fmt::format("Credential store unavailable: cannot {} {}: {}", what, file_.string(),
                             os_error(error_number)),
                 ErrorKind::unavailable);
  }

  // The entries a change starts from. A file that cannot be read is left alone; one that reads
  // but is damaged is replaced, since nothing in it can be used and saving the key again is how
  // the user repairs it.
  Result<Json> entries_to_change() const {
    auto text = PAVONIX_TRY(read_text());
    if (!text) return Json::object();
    auto current = parse_entries(*text);
    if (current) return std::move(*current);
    spdlog::warn("Replacing the damaged credential file {}", file_.string());
    return Json::object();
  }

  // The file's content; nullopt when the file does not exist. Reading stops past the size
  // limit, which parsing then refuses.
  Result<std::optional<std::string>> read_text() const {
    FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected(unavailable("read", errno));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(unavailable("read", errno));
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > kMaxCredentialFileSize) break;
    }
    return text;
  }

  Result<Json> parse_entries(std::string_view text) const {
    if (text.size() > kMaxCredentialFileSize) return std::unexpected(damaged());
    auto doc = JsonDocument::parse(text);
    if (!doc) return std::unexpected(damaged());
    auto object = doc->root().object("credential entries");
    if (!object) return std::unexpected(damaged());
    for (const auto& [key, value] : doc->value().items()) {
      // A key given twice, or a value that is not text, means the file was not written by us.
      if (!value.is_string() || !object->member(key)) return std::unexpected(damaged());
    }
    return doc->value();
  }

  // Writes the new content beside the file and renames it over the old one, so the file is
  // always either the old or the new content, and never readable by anyone but its owner.
  Result<void> replace_file(std::string_view content) const {
    if (auto created = create_private_folder(data_dir_); !created) {
      return fail("Credential store unavailable: " + created.error().message,
                  ErrorKind::unavailable);
    }

    std::string temp = file_.string() + ".XXXXXX";
    // mkostemp creates the file exclusively with mode 0600.
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(unavailable("write", errno));
    TempFileGuard guard(temp);
    // Exactly 0600 whatever the umask.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
      return std::unexpected(unavailable("write", errno));
    }
    if (auto written = write_all(fd.get(), content); !written) {
      return fail(fmt::format("Credential store unavailable: cannot write {}: {}", file_.string(),
                              written.error().message),
                  ErrorKind::unavailable);
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(unavailable("write", errno));
    if (fd.close() != 0) return std::unexpected(unavailable("write", errno));
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
      return std::unexpected(unavailable("replace", errno));
    }
    guard.release();
    sync_folder();
    return {};
  }

  // Makes the rename itself durable; the content is already safe, so a failure is only noted.
  void sync_folder() const {
    FileDescriptor dir(::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
      spdlog::debug("Could not sync the folder of {}: {}", file_.string(), os_error(errno));
    }
  }

  fs::path data_dir_;
  fs::path file_;
  std::mutex mutex_;  // one read-modify-write at a time
};

}  // namespace

bool has_session_bus(const EnvLookup& env) {
  auto address = env("DBUS_SESSION_BUS_ADDRESS");
  if (!address || address->empty()) return false;
  // An address is a ';'-separated list of alternatives; any "autolaunch:" one may start a bus.
  std::string_view rest = *address;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    if (entry.starts_with("autolaunch:")) return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

std::unique_ptr<CredentialStore> make_file_credential_store(const std::filesystem::path& data_dir) {
  return std::make_unique<FileCredentialStore>(data_dir);
}

Result<std::unique_ptr<CredentialStore>> make_credential_store(
    const std::filesystem::path& data_dir, const EnvLookup& env) {
  std::string choice = env("PAVONIX_CREDENTIAL_STORE").value_or("");
  if (choice == "secret-service") {
    if (!has_session_bus(env)) {
      return fail(
          "Credential store unavailable: PAVONIX_CREDENTIAL_STORE is secret-service but no "
          "D-Bus session bus is set in DBUS_SESSION_BUS_ADDRESS");
    }
    return make_secret_service_store();
  }
  if (choice == "file") return make_file_credential_store(data_dir);
  if (choice == "auto" || choice.empty()) {
    if (has_session_bus(env)) return make_secret_service_store();
    auto store = make_file_credential_store(data_dir);
    spdlog::warn(
        "No D-Bus session bus, so no Secret Service: the API key is kept in {}, a file only its "
        "owner may read (mode 0600)",
        (data_dir / kCredentialFileName).string());
    return store;
  }
  return fail(
      fmt::format("Unknown credential store `{}` in PAVONIX_CREDENTIAL_STORE; accepted values: "
                  "secret-service, file, auto",
                  choice));
}

}  // namespace pavonix::platform
