/*
 * Unpacks zip archives into a folder and builds zip archives in memory, using libzip. Unpacking
 * runs in two passes. First, plan walks every entry: it normalises names, refuses absolute or
 * climbing paths, links and special files, and sums the declared sizes against a FileBudget. Only
 * then does unpack create folders and files, counting the bytes actually read against a second
 * budget. write_zip adds entries to an empty buffer source, closes the archive to write it there,
 * and reads the buffer back as its result.
 */
#include "skillfiles/archive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "skillfiles/file_io.hpp"

namespace pavonix::skillfiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchive = "The archive";
// Folders that archivers of other systems add beside the content (resource forks).
constexpr std::string_view kForkFolder = "__MACOSX";

std::string mib(std::uint64_t bytes) {
  // Counts whole MiB, rounded down, so 1.5 MiB reads as "1 MiB".
  return fmt::format("{} MiB", bytes / (1024 * 1024));
}

// 2000 -> "2,000"
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  // Commas go in from the right every three digits: 1234567 gets one at position 4, then at 1,
  // giving "1,234,567".
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

struct ZipCloser {
  // zip_discard frees the archive without writing anything, which serves read-only archives and
  // abandoned writes alike.
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string error_text(zip_error_t& error) {
  std::string text = zip_error_strerror(&error);
  // Releases the error's resources once its text is copied, so the error must not be used
  // afterwards.
  zip_error_fini(&error);
  return text;
}

Error unreadable(std::string_view why) {
  return Error(fmt::format("The archive cannot be read as a zip: {}", why),
               ErrorKind::invalid_argument);
}

Error entry_refused(std::string_view name, std::string_view why) {
  return Error(fmt::format("The archive entry `{}` {}", name, why), ErrorKind::invalid_argument);
}

// An entry's name as a clean relative path: separators '/', no empty or "." parts. Names that
// are absolute or climb out with ".." are refused; nullopt for the entries left out.
Result<std::optional<fs::path>> entry_path(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';  // archivers on Windows write these
  }
  // A colon as the second character marks a drive letter such as "C:".
  const bool drive = slashed.size() >= 2 && slashed[1] == ':';
  if (slashed.starts_with('/') || drive) {
    return std::unexpected(entry_refused(name, "is an absolute path"));
  }
  fs::path clean;
  std::size_t start = 0;
  // Using `<=` lets the part after the final '/' be read. A trailing '/' gives an empty part,
  // which is skipped, so "a//./b/" becomes a/b.
  while (start <= slashed.size()) {
    auto end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    const std::string_view part = std::string_view(slashed).substr(start, end - start);
    // Any ".." part is refused, even one that would come back inside, such as "a/../b".
    if (part == "..") return std::unexpected(entry_refused(name, "leaves the skill's folder"));
    if (!part.empty() && part != ".") clean /= std::string(part);
    start = end + 1;
  }
  // An entry made only of separators and "." parts, or one under the fork folder, is left out
  // rather than refused.
  if (clean.empty() || *clean.begin() == kForkFolder) return std::nullopt;
  return clean;
}

enum class EntryKind { file, folder };

// What the Unix mode in the external attributes says; archives of other systems say only
// whether an entry is a folder.
Result<EntryKind> entry_kind(zip_t* zip, zip_uint64_t index, std::string_view name) {
  EntryKind kind = name.ends_with('/') ? EntryKind::folder : EntryKind::file;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0 ||
      system != ZIP_OPSYS_UNIX) {
    return kind;
  }
  // Unix archivers keep st_mode in the upper 16 bits of the external attributes.
  const mode_t mode = attributes >> 16;
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return std::unexpected(entry_refused(name, "is a symbolic link; links are not imported"));
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
      return std::unexpected(entry_refused(name, "is a device or other special file"));
    case S_IFDIR:
      return EntryKind::folder;
    default:
      // Regular files, and any type the switch does not name, keep the verdict taken from the
      // name.
      return kind;
  }
}

struct PlannedEntry {
  zip_uint64_t index;
  std::string name;
  fs::path path;
  EntryKind kind;
};

// Every entry is checked before anything is written. The sizes the headers declare are summed
// too: an honest archive over the limit is refused without unpacking a byte.
Result<std::vector<PlannedEntry>> plan(zip_t* zip, const FileLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return std::unexpected(unreadable("its entries cannot be listed"));
  // This budget counts only declared files and bytes; folders are not counted in this pass.
  FileBudget declared(limits, std::string(kArchive));
  std::vector<PlannedEntry> entries;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(zip, i, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return std::unexpected(unreadable(zip_strerror(zip)));
    const std::string name(raw);
    const auto path = PAVONIX_TRY(entry_path(name));
    if (!path) continue;
    const EntryKind kind = PAVONIX_TRY(entry_kind(zip, i, name));
    if (kind == EntryKind::file) {
      PAVONIX_TRY(declared.add_file());
      zip_stat_t stat;
      zip_stat_init(&stat);
      // An entry whose size is unknown adds no bytes here, but the unpacking pass still counts its
      // real bytes.
      if (zip_stat_index(zip, i, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0) {
        PAVONIX_TRY(declared.add_bytes(stat.size));
      }
    }
    entries.push_back({i, name, *path, kind});
  }
  return entries;
}

Result<void> unpack_file(zip_t* zip, const PlannedEntry& entry, const fs::path& into,
                         FileBudget& written) {
  PAVONIX_TRY(make_folders(into, entry.path.parent_path(), written));
  // Files are created readable and writable by the owner only (0600), whatever mode the archive
  // stores.
  auto out = PAVONIX_TRY(create_new_file(into / entry.path, 0600, entry.name));
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip, entry.index, 0));
  if (!in) {
    return std::unexpected(
        entry_refused(entry.name, fmt::format("cannot be read: {}", zip_strerror(zip))));
  }
  char buffer[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      return std::unexpected(entry_refused(
          entry.name, fmt::format("cannot be read: {}", zip_file_strerror(in.get()))));
    }
    if (n == 0) break;
    // Counted before it is written: the headers' sizes are not trusted.
    PAVONIX_TRY(written.add_bytes(static_cast<std::uint64_t>(n)));
    PAVONIX_TRY(
        write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)), entry.name));
  }
  // A failure reported by close is returned as an error, so it is not lost.
  if (out.close() != 0) {
    return fail(fmt::format("`{}` cannot be written: {}", entry.name, last_os_error()));
  }
  return {};
}

Result<void> unpack(zip_t* zip, const fs::path& into, const FileLimits& limits) {
  const auto entries = PAVONIX_TRY(plan(zip, limits));
  // This is a fresh budget under the same limits. An archive whose headers understate its sizes
  // passes plan but is stopped here once its real bytes pass the limit.
  FileBudget written(limits, std::string(kArchive));
  for (const auto& entry : entries) {
    if (entry.kind == EntryKind::folder) {
      PAVONIX_TRY(make_folders(into, entry.path, written));
    } else {
      // The file is counted before it is created, so a file over the limit is never started.
      PAVONIX_TRY(written.add_file());
      // Entries are handled in archive order, and this function does not remove what was already
      // written when a later entry fails.
      PAVONIX_TRY(unpack_file(zip, entry, into, written));
    }
  }
  return {};
}

}  // namespace

Result<void> FileBudget::add_file() {
  // With max_files at 2000, the 2001st call fails, and the count stays raised.
  if (++files_ > limits_.max_files) {
    return fail(fmt::format("{} holds more than {} files", where_, grouped(limits_.max_files)),
                ErrorKind::invalid_argument);
  }
  return {};
}

Result<void> FileBudget::add_folder() {
  if (++folders_ > limits_.max_folders) {
    return fail(fmt::format("{} holds more than {} folders", where_, grouped(limits_.max_folders)),
                ErrorKind::invalid_argument);
  }
  return {};
}

Result<void> FileBudget::add_bytes(std::uint64_t bytes) {
  bytes_ += bytes;
  // `bytes_ < bytes` catches wrap-around of the 64-bit sum: adding to a sum near the maximum wraps
  // it below the amount just added.
  if (bytes_ > limits_.max_bytes || bytes_ < bytes) {
    return fail(fmt::format("{} holds more than {} of files", where_, mib(limits_.max_bytes)),
                ErrorKind::invalid_argument);
  }
  return {};
}

Result<void> unpack_zip(std::string_view bytes, const fs::path& into, const FileLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep set to 0, libzip reads `bytes` in place and never frees it, so the caller's buffer
  // must outlive the unpacking.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return std::unexpected(unreadable(error_text(error)));
  ZipPtr zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    // On failure zip_open_from_source leaves the source with the caller. On success the archive
    // owns it, and ZipPtr's zip_discard frees both.
    zip_source_free(source);
    return std::unexpected(unreadable(error_text(error)));
  }
  zip_error_fini(&error);
  return unpack(zip.get(), into, limits);
}

Result<void> unpack_zip_file(const fs::path& file, const fs::path& into, const FileLimits& limits) {
  int code = 0;
  ZipPtr zip(zip_open(file.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return std::unexpected(unreadable(error_text(error)));
  }
  return unpack(zip.get(), into, limits);
}

Result<std::string> write_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // Starts as an empty buffer source that the archive will be written into.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return fail("The archive cannot be made: " + error_text(error));
  ZipPtr zip(zip_open_from_source(buffer, ZIP_TRUNCATE, &error));
  if (!zip) {
    zip_source_free(buffer);
    return fail("The archive cannot be made: " + error_text(error));
  }
  zip_error_fini(&error);
  // Kept past zip_close, which writes into it.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> kept(buffer, zip_source_free);

  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    mode_t mode = 0;
    if (entry.name.ends_with('/')) {
      // A name ending in '/' becomes a folder entry with mode 0755.
      index = zip_dir_add(zip.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      mode = S_IFDIR | 0755;
    } else {
      // The source points at entry.bytes without copying them. libzip reads them at zip_close, so
      // `entries` must stay alive until then.
      zip_source_t* data = zip_source_buffer(zip.get(), entry.bytes.data(), entry.bytes.size(), 0);
      if (data != nullptr) {
        index = zip_file_add(zip.get(), entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        // A source that zip_file_add did not take must be freed here.
        if (index < 0) zip_source_free(data);
      }
      mode = S_IFREG | (entry.executable ? 0755 : 0644);
    }
    if (index < 0 || zip_file_set_external_attributes(zip.get(), static_cast<zip_uint64_t>(index),
                                                      0, ZIP_OPSYS_UNIX,
                                                      static_cast<zip_uint32_t>(mode) << 16) != 0) {
      return fail(
          fmt::format("The archive cannot be made: `{}`: {}", entry.name, zip_strerror(zip.get())));
    }
  }
  // zip_close writes the whole archive into the buffer. On failure the archive stays open, and
  // ZipPtr discards it.
  if (zip_close(zip.get()) != 0) {
    return fail(fmt::format("The archive cannot be made: {}", zip_strerror(zip.get())));
  }
  zip.release();  // closed

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
      zip_source_open(buffer) != 0) {
    return fail("The archive cannot be made: its bytes cannot be read back");
  }
  std::string bytes(stat.size, '\0');
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  // A short read would truncate the result, so it fails instead.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return fail("The archive cannot be made: its bytes cannot be read back");
  }
  return bytes;
}

}  // namespace pavonix::skillfiles
