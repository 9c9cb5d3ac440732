// The data directory is the user's alone: what Pavonix creates there, and what an earlier
// version left readable by others, ends up with folders 0700 and files 0600.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/data_dir.hpp"
#include "storage/db.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::test {
namespace {

namespace fs = std::filesystem;

// The permission bits of `path` itself (a link is not followed); -1 when it is missing.
int mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Sets the process's umask for a scope; children started meanwhile inherit it.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

// Every entry beneath `dir` with its mode, by its path relative to `dir`.
std::map<std::string, int> modes_beneath(const fs::path& dir) {
  std::map<std::string, int> modes;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    modes[fs::relative(entry.path(), dir).string()] = mode_of(entry.path());
  }
  return modes;
}

Finished pavonix(const fs::path& data_dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PAVONIX_PROGRAM, "--data-dir", data_dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {{"PAVONIX_CREDENTIAL_STORE", "file"}, {"NO_COLOR", "1"}});
}

// A new data directory (and its missing parents), the database with its WAL and shared-memory
// files while it is open, and the key file: private whatever the umask says.
TEST(DataDir, WhatPavonixCreatesIsPrivateWhateverTheUmask) {
  for (const mode_t mask : {022, 0, 077}) {
    SCOPED_TRACE(mask);
    Umask umask(static_cast<mode_t>(mask));
    TempDir temp;
    const fs::path data_dir = temp / "parent/data";
    auto db = storage::init_db(data_dir);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE((*db)->execute("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
    auto credentials = platform::make_file_credential_store(data_dir);
    ASSERT_TRUE(credentials->set("api_key", "secret"));

    EXPECT_EQ(mode_of(data_dir), 0700);
    EXPECT_EQ(modes_beneath(data_dir), (std::map<std::string, int>{{"credentials.json", 0600},
                                                                   {"pavonix.db", 0600},
                                                                   {"pavonix.db-shm", 0600},
                                                                   {"pavonix.db-wal", 0600}}));
    // The parent is not Pavonix's: it keeps what the umask gives it.
    EXPECT_EQ(mode_of(temp / "parent"), 0777 & ~static_cast<int>(mask));
  }
}

// A data directory as an earlier version left it under umask 022 (folder 0755, database files
// 0644) is tightened at the next start, with one line in the log; the user's own files in it are
// left alone, and a later start has nothing to say.
TEST(DataDir, StartUpTightensAnEarlierInstallOnce) {
  Umask umask(022);
  TempDir temp;
  const fs::path data_dir = temp / "data";
  ASSERT_EQ(pavonix(data_dir, {"invoke", "settings_update",
                               R"({"settings":{"apiBase":"http://127.0.0.1:9/v1","apiKey":"k",)"
                               R"("model":"m"}})"})
                .exit_code,
            0);
  write_file_bytes(data_dir / "notes.txt", "the user's");
  fs::permissions(data_dir, fs::perms(0755));
  fs::permissions(data_dir / "pavonix.db", fs::perms(0644));
  fs::permissions(data_dir / "credentials.json", fs::perms(0640));
  fs::permissions(data_dir / "notes.txt", fs::perms(0644));

  auto first = pavonix(data_dir, {"invoke", "settings_get"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("Made the data directory " + data_dir.string() +
                           " readable by you alone (folders 0700, files 0600): 3 modes "
                           "tightened"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(mode_of(data_dir), 0700);
  EXPECT_EQ(mode_of(data_dir / "pavonix.db"), 0600);
  EXPECT_EQ(mode_of(data_dir / "credentials.json"), 0600);
  EXPECT_EQ(mode_of(data_dir / "notes.txt"), 0644);

  auto second = pavonix(data_dir, {"invoke", "settings_get"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err.find("Made the data directory"), std::string::npos) << second.err;
}

}  // namespace
}  // namespace pavonix::test
