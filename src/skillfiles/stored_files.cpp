/*
 * Keeps each skill's files in a folder named by its id under the data directory's skill files
 * root, and stages changes to them. IncomingFolder gives a private scratch folder that its
 * destructor removes, and copy_skill_folder fills such a folder from a source tree under one
 * FileBudget. FilesInstall::begin moves an existing skill folder aside and renames the new content
 * into place; commit then discards the old folder, or else the destructor restores it. Scratch and
 * set-aside folders get dot names with a fresh UUID under the same root as the skill folders.
 * read_folder lists a skill folder's files back out, sorted.
 */
#include "skillfiles/stored_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/data_dir.hpp"
#include "platform/uuid.hpp"
#include "skillfiles/file_io.hpp"

namespace pavonix::skillfiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScriptsFolder = "scripts";
// A skill folder kept in version control carries the repository; it is no part of the skill.
constexpr std::string_view kRepositoryFolder = ".git";

Error os_failure(std::string_view what, const std::error_code& ec) {
  return Error(fmt::format("{}: {}", what, ec.message()));
}

// The file is opened without following a final link and checked through fstat on that same
// descriptor, so the type checked is the type read. The copy is created new with mode 0600.
Result<void> copy_file(const fs::path& from, const fs::path& to, const std::string& shown,
                       FileBudget& budget) {
  platform::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!in.valid() || ::fstat(in.get(), &info) != 0) {
    return fail(fmt::format("`{}` cannot be read: {}", shown, last_os_error()));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("`{}` in the folder is a device or other special file", shown),
                ErrorKind::invalid_argument);
  }
  auto out = PAVONIX_TRY(create_new_file(to, 0600, shown));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("`{}` cannot be read: {}", shown, last_os_error()));
    if (n == 0) break;
    // Counted as read: a file that grows while it is copied is still held to the limit.
    PAVONIX_TRY(budget.add_bytes(static_cast<std::uint64_t>(n)));
    PAVONIX_TRY(write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), shown));
  }
  if (out.close() != 0) {
    return fail(fmt::format("`{}` cannot be written: {}", shown, last_os_error()));
  }
  return {};
}

// Walks from/relative, mirroring each folder into `into` and recursing, so relative grows by one
// name per level. Any link or special file refuses the whole copy, and folders and files each
// count against the budget before they are made.
Result<void> copy_entries(const fs::path& from, const fs::path& into, const fs::path& relative,
                          FileBudget& budget) {
  std::error_code ec;
  fs::directory_iterator it(from / relative, ec);
  if (ec) return std::unexpected(os_failure(fmt::format("`{}` cannot be read", from.string()), ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path rel = relative / it->path().filename();
    const std::string shown = rel.generic_string();
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      return fail(
          fmt::format("`{}` in the folder is a symbolic link; links are not imported", shown),
          ErrorKind::invalid_argument);
    }
    if (fs::is_directory(status)) {
      // Only a .git folder at the top is skipped; one further down is copied.
      if (relative.empty() && rel == kRepositoryFolder) continue;
      PAVONIX_TRY(make_folders(into, rel, budget));
      PAVONIX_TRY(copy_entries(from, into, rel, budget));
    } else if (fs::is_regular_file(status)) {
      PAVONIX_TRY(budget.add_file());
      PAVONIX_TRY(copy_file(it->path(), into / rel, shown, budget));
    } else {
      return fail(fmt::format("`{}` in the folder is a device or other special file", shown),
                  ErrorKind::invalid_argument);
    }
  }
  if (ec) return std::unexpected(os_failure(fmt::format("`{}` cannot be read", from.string()), ec));
  return {};
}

// Folders 0700; files under scripts/ 0700 (their owner may run them), the rest 0600.
Result<void> apply_modes(const fs::path& folder) {
  std::error_code ec;
  // The top folder becomes 0700 first; if that fails, the loop does not start and the error is
  // reported.
  fs::permissions(folder, fs::perms::owner_all, ec);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const fs::path rel = it->path().lexically_relative(folder);
    // Judged by the first path component, so scripts/tools/run.sh gets 0700 while docs/scripts/x
    // gets 0600.
    const bool script = !rel.empty() && *rel.begin() == kScriptsFolder;
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
    if (fs::is_directory(status) || script) mode = fs::perms::owner_all;
    // Links are skipped because permissions would follow them to their targets.
    if (!fs::is_symlink(status)) fs::permissions(it->path(), mode, ec);
  }
  if (ec) return std::unexpected(os_failure("The skill's files cannot be made private", ec));
  return {};
}

// Gives ".incoming-<uuid>" or ".previous-<uuid>". The leading dot keeps these names out of the
// 36-character id form that remove_skill_files accepts.
fs::path aside_name(const fs::path& data_dir, std::string_view kind) {
  return skill_files_root(data_dir) / fmt::format(".{}-{}", kind, platform::new_uuid_v4());
}

// Folders are listed as "name/" with no bytes, before their contents, and the executable flag is
// the owner's execute bit. Unlike the import copy, this does not skip .git, and a link or special
// file refuses the export.
Result<void> read_folder_into(const fs::path& folder, const fs::path& relative,
                              std::vector<FolderFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder / relative, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path rel = relative / it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      out.push_back({rel.generic_string() + "/", "", false});
      PAVONIX_TRY(read_folder_into(folder, rel, out));
    } else if (fs::is_regular_file(status)) {
      auto bytes = PAVONIX_TRY(read_regular_file(it->path(), rel.generic_string()));
      const bool executable = (fs::perms::owner_exec & status.permissions()) != fs::perms::none;
      out.push_back({rel.generic_string(), std::move(bytes), executable});
    } else {
      return fail(fmt::format("`{}` in the skill's files is a link or special file; it cannot be "
                              "exported",
                              rel.generic_string()),
                  ErrorKind::invalid_argument);
    }
  }
  if (ec) return std::unexpected(os_failure("The skill's files cannot be read", ec));
  return {};
}

}  // namespace

fs::path skill_files_root(const fs::path& data_dir) {
  // Made absolute against the current directory at call time, so folder paths handed out stay
  // valid if the current directory changes later.
  return fs::absolute(data_dir) / kSkillFilesFolder;
}

fs::path skill_folder(const fs::path& data_dir, std::string_view id) {
  return skill_files_root(data_dir) / std::string(id);
}

records::Skill with_folder(records::Skill skill, const fs::path& data_dir) {
  if (skill.has_files) {
    skill.folder = skill_folder(data_dir, skill.id).string();
  } else {
    skill.folder.reset();
  }
  return skill;
}

// ---- IncomingFolder ----

Result<IncomingFolder> IncomingFolder::create(const fs::path& data_dir) {
  PAVONIX_TRY(platform::create_private_folder(skill_files_root(data_dir)));
  fs::path path = aside_name(data_dir, "incoming");
  if (::mkdir(path.c_str(), 0700) != 0) {
    return fail(fmt::format("A folder for the skill's files cannot be made: {}", last_os_error()));
  }
  return IncomingFolder(std::move(path));
}

IncomingFolder::IncomingFolder(IncomingFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

IncomingFolder::~IncomingFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<void> copy_skill_folder(const fs::path& from, const fs::path& into,
                               const FileLimits& limits) {
  // One budget spans the whole tree, so the limits apply to the folder as a whole, and its
  // messages name "The folder".
  FileBudget budget(limits, "The folder");
  return copy_entries(from, into, fs::path(), budget);
}

// ---- FilesInstall ----

Result<FilesInstall> FilesInstall::begin(const fs::path& data_dir, std::string_view id,
                                         const std::optional<fs::path>& content) {
  FilesInstall install;
  install.target_ = skill_folder(data_dir, id);
  std::error_code ec;
  // An existing folder, or even a link, at the target is moved aside first. With no content the
  // target is then left absent, which is how a skill loses its files.
  if (fs::exists(fs::symlink_status(install.target_, ec))) {
    fs::path aside = aside_name(data_dir, "previous");
    fs::rename(install.target_, aside, ec);
    if (ec) return std::unexpected(os_failure("The skill's old files cannot be moved", ec));
    install.previous_ = std::move(aside);
  }
  if (content) {
    // Modes are set before the content moves; a single rename then puts it at the target, and
    // installed_ records that for the destructor.
    PAVONIX_TRY(apply_modes(*content));
    PAVONIX_TRY(platform::create_private_folder(skill_files_root(data_dir)));
    fs::rename(*content, install.target_, ec);
    if (ec) return std::unexpected(os_failure("The skill's files cannot be put in place", ec));
    install.installed_ = true;
  }
  return install;
}

// The source is left with done_ true and nothing recorded, so its destructor undoes nothing.
FilesInstall::FilesInstall(FilesInstall&& other) noexcept
    : target_(std::move(other.target_)),
      previous_(std::exchange(other.previous_, std::nullopt)),
      installed_(std::exchange(other.installed_, false)),
      done_(std::exchange(other.done_, true)) {}

// Unless committed, removes the new files and renames the old folder back, ignoring any errors
// along the way.
FilesInstall::~FilesInstall() {
  if (done_) return;
  std::error_code ec;
  if (installed_) fs::remove_all(target_, ec);
  if (previous_) fs::rename(*previous_, target_, ec);
}

void FilesInstall::commit() {
  done_ = true;
  std::error_code ec;
  if (previous_) fs::remove_all(*previous_, ec);
}

Result<void> remove_skill_files(const fs::path& data_dir, std::string_view id) {
  // The id comes from the caller: only one of the form the store gives names a folder here.
  const bool stored_form = id.size() == 36 && std::ranges::all_of(id, [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
                           });
  // Only 36 characters of digits, lower-case a to f and hyphens pass, so "../x" or an aside name
  // returns success without removing anything.
  if (!stored_form) return {};
  std::error_code ec;
  fs::remove_all(skill_folder(data_dir, id), ec);
  if (ec) return std::unexpected(os_failure("The skill's files cannot be removed", ec));
  return {};
}

Result<std::vector<FolderFile>> read_folder(const fs::path& folder) {
  std::vector<FolderFile> files;
  PAVONIX_TRY(read_folder_into(folder, fs::path(), files));
  // Sorted by relative path in byte order, so a folder's "a/" entry comes before "a/b".
  std::ranges::sort(files, {}, &FolderFile::relative);
  return files;
}

}  // namespace pavonix::skillfiles
