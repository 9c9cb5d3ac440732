// skill_import and skill_export through the command table, on a real data directory: the SKILL.md
// format both ways, the files kept beside the database, and archives that try to get out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <functional>
#include <set>

#include "platform/base64.hpp"
#include "skillfiles/stored_files.hpp"
#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// A hand-written skill folder among the test fixtures, imported by path. Its scripts/changes.sh is
// compared byte for byte with the stored copy.
const fs::path kFixture = fs::path(PAVONIX_TEST_FIXTURES) / "skills" / "release-notes";

// One entry of a zip made for a test; `mode` goes into the external attributes as Unix mode.
struct Entry {
  std::string name;
  std::string bytes;
  // A directory mode makes zip_of add a folder entry and ignore bytes. Link and device modes still
  // store the bytes as file data, and only the attributes mark the entry as special.
  mode_t mode = S_IFREG | 0644;
};

// Builds the archive in memory with libzip and returns its bytes. A failed add is recorded as a
// test failure, but the loop still goes on to the remaining entries.
std::string zip_of(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty in-memory buffer is the archive's backing store.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  // The extra reference keeps the buffer alive through zip_close, which would otherwise free it
  // before its bytes are read back below.
  zip_source_keep(buffer);
  for (const auto& entry : entries) {
    zip_int64_t index = 0;
    if (S_ISDIR(entry.mode)) {
      index = zip_dir_add(zip, entry.name.c_str(), 0);
    } else {
      // libzip reads these bytes from `entries` when zip_close runs, so the vector has to outlive
      // the close, which it does here.
      zip_source_t* data = zip_source_buffer(zip, entry.bytes.data(), entry.bytes.size(), 0);
      index = zip_file_add(zip, entry.name.c_str(), data, 0);
    }
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(zip);
    // The Unix mode goes in the upper 16 bits of the external attributes. For example, S_IFREG |
    // 0644 is 0x81A4 and is stored as 0x81A4 << 16.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.mode) << 16);
  }
  // Closing writes the finished archive into the buffer; before this the buffer is empty.
  EXPECT_EQ(zip_close(zip), 0);
  zip_stat_t stat;
  zip_source_stat(buffer, &stat);
  // The buffer's size after the close is the length of the finished archive.
  std::string bytes(stat.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

// The zip with the first entry's size, in its local header and in the central directory, set to
// `size`: an archive that lies about how much it unpacks to.
std::string with_first_size(std::string zip, std::uint32_t size) {
  // Offsets of the uncompressed-size field in the zip format: 22 bytes into a local file header
  // and 24 bytes into a central directory header. The compressed size and the data stay as they
  // were.
  constexpr std::size_t kLocalSizeAt = 22;
  constexpr std::size_t kCentralSizeAt = 24;
  std::memcpy(&zip[kLocalSizeAt], &size, sizeof size);
  // The first central directory signature found is taken to be the first entry's record.
  const auto central = zip.find(std::string("PK\x01\x02", 4));
  EXPECT_NE(central, std::string::npos);
  std::memcpy(&zip[central + kCentralSizeAt], &size, sizeof size);
  return zip;
}

std::string skill_md(const std::string& name) {
  // The description is derived from the name. For example, skill_md("tool") gives the description
  // "Does tool" and the body "Do it.".
  return "---\nname: " + name + "\ndescription: Does " + name + "\n---\nDo it.\n";
}

struct Outcome {
  Json answer;  // null when refused
  std::string refusal;
};

// Runs a command with JSON arguments through the app. A failure gives a null answer and the
// error's message; a success gives the reply parsed again as JSON, so tests can compare answers
// with Json values.
Outcome call(AppFixture& app, const std::string& command, const Json& args) {
  auto result = app.invoke(command, args.dump());
  if (!result) return {nullptr, result.error().message};
  return {Json::parse(platform::to_compact(*result)), ""};
}

Json import_archive(const std::string& bytes, Json extra = Json::object()) {
  // Adds the zip, encoded as base64, under `archive` next to any other arguments, such as
  // {"replace": true}.
  extra["archive"] = platform::base64_encode(bytes);
  return extra;
}

// Every path below `root`, relative to it, with a trailing '/' for folders.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  // The iterator does not follow links by default, so a linked folder is listed once, without a
  // trailing '/', and nothing behind it is listed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto rel = entry.path().lexically_relative(root).generic_string();
    paths.insert(entry.is_directory() && !entry.is_symlink() ? rel + "/" : rel);
  }
  return paths;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at the path itself, so a link is reported as a link and not as its target.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The skill's JSON without what a store gives each skill of its own.
Json content_of(Json skill) {
  // These four change between a skill and its re-import, so comparing what remains shows whether
  // the content survived.
  for (const char* key : {"id", "version", "createdAt", "updatedAt"}) skill.erase(key);
  return skill;
}

// Built to stress the format: a colon in the description, quotes, a degree sign, a blank line and
// leading spaces in the prompt, two kinds of tools with nested parameters, and free-form
// parameters and tags. The import has to rebuild all of these.
const Json kWeather = {
    {"name", "Weather Report"},
    {"description", "Reports the weather: today's and tomorrow's."},
    {"systemPrompt", "Ask the service.\n\n  Answer in \u00b0C, \"plainly\"."},
    {"tools",
     {{{"name", "forecast"},
       {"description", "Gets the forecast"},
       {"toolType", "http"},
       {"parameters",
        {{"type", "object"},
         {"properties", {{"city", {{"type", "string"}}}}},
         {"required", {"city"}}}},
       {"defaults", {{"url", "https://weather.example/forecast"}, {"method", "GET"}}}},
      {{"name", "disk"},
       {"description", "Disk usage"},
       {"toolType", "shell"},
       {"parameters", {{"type", "object"}}},
       {"defaults", {{"command", "df -h"}}}}}},
    {"parameters", {{"units", "metric"}}},
    {"tags", {"outdoor", "daily"}},
};

// Exported as a folder, as a zip file and as base64, then imported again: the same skill.
TEST(SkillFiles, ExportedSkillsImportAsTheSameSkill) {
  FakeModelService service;
  AppFixture app(service);
  TempDir out;
  auto created = call(app, "skill_create", {{"skill", kWeather}});
  ASSERT_EQ(created.refusal, "");
  const Json original = content_of(created.answer);
  // A skill made inside the app has no files beside the database.
  EXPECT_EQ(original["hasFiles"], false);

  struct Way {
    const char* name;
    std::optional<std::string> path;  // the export's target; none: base64
    std::string written;              // what the export answers it wrote
  };
  // Each way exports the current skill, deletes it and imports the export. The folder way writes a
  // subfolder named after the valid form of the name; the file ways write exactly the given path.
  const Way ways[] = {
      {"folder", out.path().string(), (out / "weather-report").string()},
      {"zip", (out / "shared.zip").string(), (out / "shared.zip").string()},
      {".skill file", (out / "shared.skill").string(), (out / "shared.skill").string()},
      {"base64", std::nullopt, ""},
  };
  // The id changes with every import, so it is carried from one round to the next.
  std::string id = created.answer["id"];
  for (const auto& way : ways) {
    Json args = {{"id", id}};
    if (way.path) args["path"] = *way.path;
    auto exported = call(app, "skill_export", args);
    ASSERT_EQ(exported.refusal, "") << way.name;
    Json import_args;
    if (way.path) {
      EXPECT_EQ(exported.answer, (Json{{"path", way.written}})) << way.name;
      import_args = {{"path", way.written}};
    } else {
      EXPECT_EQ(exported.answer["fileName"], "weather-report.zip");
      import_args = {{"archive", exported.answer["archive"]},
                     {"fileName", exported.answer["fileName"]}};
    }
    // Deleting first frees the name; otherwise the import would be refused as a duplicate.
    ASSERT_EQ(call(app, "skill_delete", {{"id", id}}).refusal, "");

    auto imported = call(app, "skill_import", import_args);
    ASSERT_EQ(imported.refusal, "") << way.name;
    EXPECT_EQ(imported.answer["warnings"], Json::array()) << way.name;
    EXPECT_EQ(content_of(imported.answer["skill"]), original) << way.name;
    id = imported.answer["skill"]["id"];
    // What the import answered must be what the store returns afterwards.
    EXPECT_EQ(call(app, "skill_get", {{"id", id}}).answer, imported.answer["skill"]) << way.name;
  }
  // The folder is what the format asks for: SKILL.md under the valid form of the name.
  const std::string text = read_file_bytes(out / "weather-report" / "SKILL.md");
  // "Weather Report" breaks the naming rule, so the file holds the valid form, and pavonix-name
  // keeps the original for the import to restore.
  EXPECT_TRUE(text.starts_with("---\nname: weather-report\ndescription: ")) << text;
  EXPECT_NE(text.find("pavonix-name: Weather Report"), std::string::npos) << text;

  // An export never overwrites.
  auto again = call(app, "skill_export", {{"id", id}, {"path", out.path().string()}});
  EXPECT_EQ(again.refusal, (out / "weather-report").string() +
                               " already exists; export to a name that is not taken");
  again = call(app, "skill_export", {{"id", id}, {"path", (out / "shared.zip").string()}});
  EXPECT_EQ(again.refusal,
            (out / "shared.zip").string() + " already exists; export to a name that is not taken");
}

// A folder written by hand in the format: imported with its files, which get private modes,
// replaced by a later import of the same name, and removed with the skill.
TEST(SkillFiles, HandWrittenFolderImportsWithItsFiles) {
  FakeModelService service;
  AppFixture app(service);
  auto imported = call(app, "skill_import", {{"path", kFixture.string()}});
  ASSERT_EQ(imported.refusal, "");
  EXPECT_EQ(imported.answer["warnings"], Json::array());
  const Json skill = imported.answer["skill"];
  EXPECT_EQ(skill["name"], "release-notes");
  EXPECT_EQ(skill["description"],
            "Writes release notes from a list of merged changes. Use when the user asks for "
            "release notes, a changelog entry or a summary of what changed between versions.");
  EXPECT_TRUE(skill["systemPrompt"].get<std::string>().starts_with("# Release notes\n\n1. Run"));
  EXPECT_EQ(skill["license"], "MIT");
  EXPECT_EQ(skill["compatibility"], "Needs git and a POSIX shell.");
  EXPECT_EQ(skill["allowedTools"], "Bash(git log:*) Read");
  EXPECT_EQ(skill["metadata"], (Json{{"author", "Pavonix fixtures"}, {"version", "1.2"}}));
  // hasFiles is true because the folder holds scripts and references besides SKILL.md. The tools
  // list is empty because the file defines no tools.
  EXPECT_EQ(skill["hasFiles"], true);
  EXPECT_EQ(skill["tools"], Json::array());

  const std::string id = skill["id"];
  const fs::path folder = skillfiles::skill_folder(app.data_dir(), id);
  // SKILL.md itself is not kept in the files folder; only what sits beside it is.
  EXPECT_EQ(tree(folder), (std::set<std::string>{"references/", "references/style.md", "scripts/",
                                                 "scripts/changes.sh"}));
  EXPECT_EQ(read_file_bytes(folder / "scripts/changes.sh"),
            read_file_bytes(kFixture / "scripts/changes.sh"));
  // Folders and everything under scripts/ get 0700, and all other files get 0600.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "scripts"), 0700u);
  EXPECT_EQ(mode_of(folder / "scripts/changes.sh"), 0700u);
  EXPECT_EQ(mode_of(folder / "references"), 0700u);
  EXPECT_EQ(mode_of(folder / "references/style.md"), 0600u);
  // Chat turns see where the files are.
  auto in_registry = app.state().registry->current()->find_by_name("release-notes");
  ASSERT_TRUE(in_registry);
  EXPECT_EQ(in_registry->folder, folder.string());

  // The same name again (in any letter case) is refused unless it replaces.
  const std::string renamed = zip_of({{"SKILL.md", skill_md("Release-Notes")}});
  EXPECT_EQ(call(app, "skill_import", import_archive(renamed)).refusal,
            "A skill named release-notes already exists");
  // A top folder whose only extra file is assets/new.txt.
  const std::string smaller = zip_of({{"release-notes/", "", S_IFDIR | 0755},
                                      {"release-notes/SKILL.md", skill_md("release-notes")},
                                      {"release-notes/assets/new.txt", "new"}});
  auto replaced = call(app, "skill_import", import_archive(smaller, {{"replace", true}}));
  ASSERT_EQ(replaced.refusal, "");
  // Replacing keeps the id and raises the version from 1 to 2. A member missing from the new
  // SKILL.md, such as license, becomes null.
  EXPECT_EQ(replaced.answer["skill"]["id"], id);
  EXPECT_EQ(replaced.answer["skill"]["version"], 2);
  EXPECT_EQ(replaced.answer["skill"]["description"], "Does release-notes");
  EXPECT_EQ(replaced.answer["skill"]["license"], nullptr);
  // The old scripts and references are gone rather than merged with the new files.
  EXPECT_EQ(tree(folder), (std::set<std::string>{"assets/", "assets/new.txt"}));
  EXPECT_EQ(mode_of(folder / "assets/new.txt"), 0600u);
  // The whole files root holds only this skill's folder, so no backup or staging copy is left
  // after the replace.
  EXPECT_EQ(tree(skillfiles::skill_files_root(app.data_dir())), (std::set<std::string>{
                                                                    id + "/",
                                                                    id + "/assets/",
                                                                    id + "/assets/new.txt",
                                                                }))
      << "nothing left aside";

  // Replacing with a skill without files, then deleting, leaves no folder.
  auto bare =
      call(app, "skill_import",
           import_archive(zip_of({{"SKILL.md", skill_md("release-notes")}}), {{"replace", true}}));
  // Version 3 after two replaces. With no files left, the folder is removed rather than left
  // empty.
  EXPECT_EQ(bare.answer["skill"]["hasFiles"], false);
  EXPECT_EQ(bare.answer["skill"]["version"], 3);
  EXPECT_FALSE(fs::exists(folder));
  // Importing the fixture over the bare skill brings the folder back, so the delete below is seen
  // to remove a folder that exists.
  ASSERT_TRUE(call(app, "skill_import", {{"path", kFixture.string()}, {"replace", true}})
                  .answer.is_object());
  EXPECT_TRUE(fs::exists(folder / "scripts/changes.sh"));
  ASSERT_EQ(call(app, "skill_delete", {{"id", id}}).refusal, "");
  EXPECT_FALSE(fs::exists(folder));
}

// Archives that try to write outside the skill's folder, hide links or devices, or unpack to
// more than the limits: refused with nothing stored and nothing left in (or outside) the data
// directory.
TEST(SkillFiles, HostileArchivesAreRefusedWithNothingWritten) {
  FakeModelService service;
  AppFixture app(service);
  const std::string md = skill_md("hostile");
  // Builds SKILL.md plus `count` one-byte files under assets/. files(2000) therefore has 2,001
  // entries, one over the limit.
  const auto files = [&](int count) {
    std::vector<Entry> entries{{"SKILL.md", md}};
    for (int i = 0; i < count; ++i) entries.push_back({"assets/" + std::to_string(i), "x"});
    return entries;
  };
  struct Case {
    const char* why;
    std::vector<Entry> entries;
    std::string message;
    bool lies = false;  // its first entry claims to be 1,000 bytes
  };
  // 51 MiB is just over the 50 MiB limit the refusal names.
  const std::string bomb(51 * 1024 * 1024, '\0');  // compresses to about 50 KiB
  const Case cases[] = {
      {"climbs out",
       {{"SKILL.md", md}, {"../escaped", "x"}},
       "The archive entry `../escaped` leaves the skill's folder"},
      {"climbs out from inside",
       {{"SKILL.md", md}, {"a/../../../escaped", "x"}},
       "The archive entry `a/../../../escaped` leaves the skill's folder"},
      {"climbs out Windows-style",
       {{"SKILL.md", md}, {"..\\escaped", "x"}},
       "The archive entry `..\\escaped` leaves the skill's folder"},
      {"absolute",
       {{"SKILL.md", md}, {"/tmp/escaped", "x"}},
       "The archive entry `/tmp/escaped` is an absolute path"},
      {"symbolic link",
       {{"SKILL.md", md}, {"scripts/run", "/etc/passwd", S_IFLNK | 0777}},
       "The archive entry `scripts/run` is a symbolic link; links are not imported"},
      {"device",
       {{"SKILL.md", md}, {"assets/tty", "", S_IFCHR | 0644}},
       "The archive entry `assets/tty` is a device or other special file"},
      {"2,001 files", files(2000), "The archive holds more than 2,000 files"},
      {"zip bomb",
       {{"SKILL.md", md}, {"assets/zeros", bomb}},
       "The archive holds more than 50 MiB of files"},
      {"zip bomb whose headers lie",
       {{"assets/zeros", bomb}, {"SKILL.md", md}},
       "The archive holds more than 50 MiB of files",
       true},
      {"no SKILL.md",
       {{"README.md", "hello"}},
       "The archive holds no SKILL.md, neither at its top nor in one folder at its top"},
      {"SKILL.md too deep",
       {{"a/b/SKILL.md", md}},
       "The archive holds no SKILL.md, neither at its top nor in one folder at its top"},
  };
  // The folder above the data directory, where a relative escape could land.
  const fs::path outside = app.data_dir().parent_path();
  // Taken before any import. The files root that an import may create is removed from each later
  // tree before the comparison.
  const auto before = tree(app.data_dir());
  for (const auto& c : cases) {
    // In the lying case the first entry, the 51 MiB file, claims to be 1,000 bytes. The refusal is
    // still expected even though the headers stay far below the limit.
    const std::string zip = c.lies ? with_first_size(zip_of(c.entries), 1000) : zip_of(c.entries);
    auto refused = call(app, "skill_import", import_archive(zip));
    EXPECT_EQ(refused.refusal, c.message) << c.why;
    // No skill is stored after any refusal.
    EXPECT_EQ(call(app, "skill_list", Json::object()).answer, Json::array()) << c.why;
    auto after = tree(app.data_dir());
    after.erase("skill-files/");
    EXPECT_EQ(after, before) << c.why;
    // The files root must be empty, so no half-unpacked folder is left behind.
    EXPECT_TRUE(fs::is_empty(skillfiles::skill_files_root(app.data_dir()))) << c.why;
    EXPECT_FALSE(fs::exists(outside / "escaped")) << c.why;
    EXPECT_FALSE(fs::exists("/tmp/escaped")) << c.why;
  }
  // This text is valid base64 but not a zip. It passes the base64 check and fails at the zip
  // reader, whose message is passed on.
  EXPECT_EQ(call(app, "skill_import", {{"archive", "bm90IGEgemlw"}}).refusal,
            "The archive cannot be read as a zip: Not a zip archive");
}

// Folders are copied as they are: links and special files inside are refused.
TEST(SkillFiles, FoldersWithLinksOrSpecialFilesAreRefused) {
  FakeModelService service;
  AppFixture app(service);
  TempDir source;
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> add;
    std::string message;
  };
  const Case cases[] = {
      {"link to a file outside",
       [](const fs::path& dir) { fs::create_symlink("/etc/passwd", dir / "passwd"); },
       "`passwd` in the folder is a symbolic link; links are not imported"},
      {"link to a folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "scripts");
         // A link to / placed under scripts/ must be refused by its relative name, not followed.
         fs::create_directory_symlink("/", dir / "scripts/root");
       },
       "`scripts/root` in the folder is a symbolic link; links are not imported"},
      {"named pipe", [](const fs::path& dir) { ::mkfifo((dir / "pipe").c_str(), 0600); },
       "`pipe` in the folder is a device or other special file"},
  };
  // Each case starts from a fresh folder holding only SKILL.md, so a link or pipe left by an
  // earlier case cannot decide a later one.
  for (const auto& c : cases) {
    const fs::path dir = source / "hostile";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file_bytes(dir / "SKILL.md", skill_md("hostile"));
    c.add(dir);
    EXPECT_EQ(call(app, "skill_import", {{"path", dir.string()}}).refusal, c.message) << c.why;
    EXPECT_TRUE(fs::is_empty(skillfiles::skill_files_root(app.data_dir()))) << c.why;
  }
}

// An archive packed from a folder (one top folder, archivers' resource forks beside it) with
// scripts and other files: scripts become 0700 and the rest 0600 whatever the archive says.
TEST(SkillFiles, ArchivedFilesGetPrivateModes) {
  FakeModelService service;
  AppFixture app(service);
  const std::string zip = zip_of({
      {"tool/", "", S_IFDIR | 0755},
      {"tool/SKILL.md", skill_md("tool")},
      {"tool/scripts/run.sh", "#!/bin/sh\necho hi\n", S_IFREG | 0644},
      {"tool/scripts/lib/helper.py", "#!/usr/bin/env python3\n", S_IFREG | 0666},
      {"tool/references/notes.md", "notes", S_IFREG | 0755},
      {"tool/assets/", "", S_IFDIR | 0777},
      {"__MACOSX/tool/._SKILL.md", "fork"},
  });
  // The file name x.zip would suggest another name. The empty warnings show that the single top
  // folder `tool` is compared with the name, and it matches.
  auto imported = call(app, "skill_import", import_archive(zip, {{"fileName", "x.zip"}}));
  ASSERT_EQ(imported.refusal, "");
  EXPECT_EQ(imported.answer["warnings"], Json::array()) << "the top folder names the skill";
  const fs::path folder =
      skillfiles::skill_folder(app.data_dir(), imported.answer["skill"]["id"].get<std::string>());
  struct Case {
    const char* path;
    unsigned mode;
  };
  // The empty path is the skill folder itself. The archive's modes, from 0644 to 0777, are
  // ignored: everything under scripts/ at any depth becomes 0700, other files 0600, and folders
  // 0700.
  const Case cases[] = {
      {"", 0700},
      {"scripts", 0700},
      {"scripts/run.sh", 0700},
      {"scripts/lib", 0700},
      {"scripts/lib/helper.py", 0700},
      {"references", 0700},
      {"references/notes.md", 0600},
      {"assets", 0700},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_of(folder / c.path), c.mode) << c.path;
  // The seven entries are scripts/, scripts/run.sh, scripts/lib/, scripts/lib/helper.py,
  // references/, references/notes.md and assets/.
  EXPECT_EQ(tree(folder).size(), 7u) << "no SKILL.md and no resource forks";
}

TEST(SkillFiles, ArgumentsAreCheckedFirst) {
  FakeModelService service;
  AppFixture app(service);
  TempDir dir;
  write_file_bytes(dir / "notes.txt", "not a skill");
  struct Case {
    Json args;
    std::string message;
  };
  // Each case is refused before any file is read or anything is stored. The integer path is
  // refused while the arguments are decoded, before the command runs.
  const Case cases[] = {
      {Json::object(), "skill_import takes either `path` or `archive`"},
      {{{"path", "/x"}, {"archive", ""}}, "skill_import takes either `path` or `archive`"},
      {{{"archive", "not base64!"}}, "`archive` is not base64 text"},
      {{{"path", (dir / "missing").string()}},
       "There is no file or folder at " + (dir / "missing").string()},
      {{{"path", (dir / "notes.txt").string()}},
       (dir / "notes.txt").string() +
           " is not a skill: import a folder holding SKILL.md, a .zip or a .skill file"},
      {{{"path", 5}},
       "invalid args `path` for command `skill_import`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(app, "skill_import", c.args).refusal, c.message) << c.args.dump();
  }
  // An unknown id gets the database layer's message unchanged.
  EXPECT_EQ(call(app, "skill_export", {{"id", "missing"}}).refusal,
            "no rows returned by a query that expected to return at least one row");
}

}  // namespace
}  // namespace pavonix::test
