#include "commands/settings.hpp"

#include <algorithm>

#include "commands/profiles.hpp"
#include "storage/preferences_repo.hpp"
#include "storage/settings_repo.hpp"

namespace pavonix::commands {

Result<OrderedJson> settings_get(AppState& state, const CommandArgs&) {
  auto settings = PAVONIX_TRY(storage::load_settings(*state.db, *state.credentials));
  return to_json(settings);
}

Result<OrderedJson> settings_update(AppState& state, const CommandArgs& args) {
  auto settings = PAVONIX_TRY(args.record("settings", read_app_settings));
  // Turns under way keep the client they began with; the next one takes the new one.
  std::lock_guard lock(state.profile_changes);
  PAVONIX_TRY(storage::save_settings(*state.db, *state.credentials, settings));
  PAVONIX_TRY(publish_profiles(state));
  return OrderedJson(nullptr);
}

Result<OrderedJson> preferences_get(AppState& state, const CommandArgs&) {
  return storage::load_preferences(*state.db, storage::app_preferences());
}

Result<OrderedJson> preferences_update(AppState& state, const CommandArgs& args) {
  const auto& definitions = storage::app_preferences();
  auto changes = PAVONIX_TRY(args.record("preferences", [&](const platform::JsonValue& value) {
    return storage::read_preference_changes(value, definitions);
  }));
  PAVONIX_TRY(storage::save_preferences(*state.db, changes));
  auto saved = PAVONIX_TRY(storage::load_preferences(*state.db, definitions));
  const bool folders_changed = std::ranges::any_of(
      changes, [](const auto& change) { return change.first == "skillFolders"; });
  if (folders_changed && state.folder_watch) state.folder_watch->rescan();
  // Every profile's client asks for usage reports, or none does.
  if (state.profiles->current()->requests_usage() != storage::requests_usage(saved)) {
    std::lock_guard lock(state.profile_changes);
    PAVONIX_TRY(publish_profiles(state));
  }
  return saved;
}

}  // namespace pavonix::commands
