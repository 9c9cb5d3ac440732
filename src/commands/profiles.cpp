/*
 * Provider profile commands. Each change takes `state.profile_changes`, writes to storage, and
 * then calls `publish_profiles`. That call rebuilds the `ProfileClients` snapshot from storage and
 * swaps it into `state.profiles`. The answer is then read from the new snapshot, so it shows the
 * published form. The list reads `current()` without the lock.
 */
#include "commands/profiles.hpp"

#include "storage/preferences_repo.hpp"
#include "storage/profile_repo.hpp"

namespace pavonix::commands {

namespace {

// The published profile with `id`, as the page sees it.
Result<OrderedJson> published(AppState& state, std::string_view id) {
  // The snapshot pointer stays held while `entry` points into it.
  const auto profiles = state.profiles->current();
  const auto* entry = profiles->find(id);
  if (entry == nullptr) return std::unexpected(storage::no_profile_error(id));
  return to_json(entry->profile);
}

}  // namespace

Result<void> publish_profiles(AppState& state) {
  auto profiles = PAVONIX_TRY(storage::load_profiles(*state.db, *state.credentials));
  auto preferences = PAVONIX_TRY(storage::load_preferences(*state.db, storage::app_preferences()));
  // The earlier snapshot goes to the new one, so that the clients of profiles that did not change
  // can be kept.
  const auto earlier = state.profiles->current();
  // The usage preference applies to every client in the new snapshot at once.
  state.profiles->replace(std::make_shared<const ai::ProfileClients>(
      std::move(profiles), storage::requests_usage(preferences), earlier.get()));
  return {};
}

Result<OrderedJson> profile_list(AppState& state, const CommandArgs&) {
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : state.profiles->current()->entries()) {
    list.push_back(to_json(entry.profile));
  }
  return list;
}

Result<OrderedJson> profile_create(AppState& state, const CommandArgs& args) {
  auto input = PAVONIX_TRY(args.record("profile", read_profile_input));
  // The lock spans both the write and the publish. Without it, two changes could interleave as
  // load A, write B, publish B, publish A, so a snapshot missing B's change would win.
  std::lock_guard lock(state.profile_changes);
  auto profile = PAVONIX_TRY(storage::create_profile(*state.db, *state.credentials, input));
  PAVONIX_TRY(publish_profiles(state));
  return published(state, profile.id);
}

Result<OrderedJson> profile_update(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("profileId"));
  auto input = PAVONIX_TRY(args.record("profile", read_profile_input));
  std::lock_guard lock(state.profile_changes);
  PAVONIX_TRY(storage::update_profile(*state.db, *state.credentials, id, input));
  PAVONIX_TRY(publish_profiles(state));
  return published(state, id);
}

Result<OrderedJson> profile_delete(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("profileId"));
  std::lock_guard lock(state.profile_changes);
  // Deleting answers null; refusing to delete the last profile is left to
  // `storage::delete_profile`.
  PAVONIX_TRY(storage::delete_profile(*state.db, *state.credentials, id));
  PAVONIX_TRY(publish_profiles(state));
  return OrderedJson(nullptr);
}

Result<OrderedJson> profile_activate(AppState& state, const CommandArgs& args) {
  auto id = PAVONIX_TRY(args.string("profileId"));
  std::lock_guard lock(state.profile_changes);
  PAVONIX_TRY(storage::activate_profile(*state.db, id));
  PAVONIX_TRY(publish_profiles(state));
  return published(state, id);
}

}  // namespace pavonix::commands
