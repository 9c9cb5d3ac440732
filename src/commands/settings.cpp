/*
 * Commands for the active profile's settings and for the app preferences. A settings change is
 * saved and then republished as new profile clients under `state.profile_changes`. A preference
 * change first rewrites any skill folders into their stored form. It then saves and reloads all
 * preferences, rescans the watched folders when they changed, and republishes the clients only
 * when the usage-report flag no longer matches the current snapshot.
 */
#include "commands/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "commands/profiles.hpp"
#include "platform/data_dir.hpp"
#include "storage/preferences_repo.hpp"
#include "storage/settings_repo.hpp"

namespace pavonix::commands {

Result<OrderedJson> settings_get(AppState& state, const CommandArgs&) {
  // The settings are loaded together with the credentials, so the answer includes the API key.
  auto settings = PAVONIX_TRY(storage::load_settings(*state.db, *state.credentials));
  return to_json(settings);
}

Result<OrderedJson> settings_update(AppState& state, const CommandArgs& args) {
  auto settings = PAVONIX_TRY(args.record("settings", read_app_settings));
  // Turns under way keep the client they began with; the next one takes the new one.
  std::lock_guard lock(state.profile_changes);
  // The save comes first; the clients are rebuilt from what was stored.
  PAVONIX_TRY(storage::save_settings(*state.db, *state.credentials, settings));
  PAVONIX_TRY(publish_profiles(state));
  return OrderedJson(nullptr);
}

Result<OrderedJson> preferences_get(AppState& state, const CommandArgs&) {
  return storage::load_preferences(*state.db, storage::app_preferences());
}

namespace {

// The skill folders as stored: trimmed, "~/" spelled out, full paths only (a relative one would
// depend on where Pavonix was started), no empties or repeats.
Result<platform::Json> skill_folders_to_store(const platform::Json& folders) {
  // Without `HOME`, "~" is not expanded, and the path is then refused below as not absolute.
  const std::string home = platform::process_env("HOME").value_or("");
  platform::Json stored = platform::Json::array();
  for (const auto& entry : folders) {
    std::string folder = entry.get<std::string>();
    const auto first = folder.find_first_not_of(" \t\r\n");
    // An entry made only of whitespace is skipped, not refused.
    if (first == std::string::npos) continue;
    // Trimming both ends: "  ~/skills/ " becomes "~/skills", which with `HOME` set to "/h" becomes
    // "/h/skills".
    folder = folder.substr(first, folder.find_last_not_of(" \t\r\n") - first + 1);
    if (!home.empty() && (folder == "~" || folder.starts_with("~/"))) {
      folder = home + folder.substr(1);
    }
    if (!std::filesystem::path(folder).is_absolute()) {
      return fail(
          fmt::format("A skill folder must be a full path (starting with / or ~/): {}", folder),
          ErrorKind::invalid_argument);
    }
    // Normalizing turns "/a/./b/../c/" into "/a/c/", and the trailing '/' is then dropped to give
    // "/a/c". The root "/" is kept, because its size is 1.
    folder = std::filesystem::path(folder).lexically_normal().string();
    if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    // Repeats are compared after normalizing, so "/a/c" and "/a/c/" count as one; the first
    // spelling's position is kept.
    if (std::find(stored.begin(), stored.end(), folder) == stored.end()) stored.push_back(folder);
  }
  return stored;
}

}  // namespace

Result<OrderedJson> preferences_update(AppState& state, const CommandArgs& args) {
  const auto& definitions = storage::app_preferences();
  auto changes = PAVONIX_TRY(args.record("preferences", [&](const platform::JsonValue& value) {
    return storage::read_preference_changes(value, definitions);
  }));
  bool folders_changed = false;
  // Only `skillFolders` is rewritten in place. A refused folder returns before anything is saved.
  for (auto& [name, value] : changes) {
    if (name != "skillFolders") continue;
    value = PAVONIX_TRY(skill_folders_to_store(value));
    folders_changed = true;
  }
  PAVONIX_TRY(storage::save_preferences(*state.db, changes));
  // Reading back gives the answer with defaults filled in and the folders in their stored form.
  auto saved = PAVONIX_TRY(storage::load_preferences(*state.db, definitions));
  // The rescan runs only after the save, so it sees the new folders.
  if (folders_changed && state.folder_watch) state.folder_watch->rescan();
  // Every profile's client asks for usage reports, or none does.
  if (state.profiles->current()->requests_usage() != storage::requests_usage(saved)) {
    // The lock is taken only when the usage flag actually differs.
    std::lock_guard lock(state.profile_changes);
    PAVONIX_TRY(publish_profiles(state));
  }
  return saved;
}

}  // namespace pavonix::commands
