#include "commands/settings.hpp"

#include "storage/preferences_repo.hpp"
#include "storage/settings_repo.hpp"

namespace pavonix::commands {

namespace {

// The client for `settings`, asking for usage reports when the preferences say so. Turns under
// way keep the client they began with; the next one takes this.
Result<void> renew_ai_client(AppState& state, const records::AppSettings& settings) {
  auto preferences = PAVONIX_TRY(storage::load_preferences(*state.db, storage::app_preferences()));
  state.ai_client->replace(std::make_shared<const ai::AiClient>(
      settings.api_base, settings.api_key, settings.model,
      ai::ClientOptions{.request_usage = storage::requests_usage(preferences)}));
  return {};
}

}  // namespace

Result<OrderedJson> settings_get(AppState& state, const CommandArgs&) {
  auto settings = PAVONIX_TRY(storage::load_settings(*state.db, *state.credentials));
  return to_json(settings);
}

Result<OrderedJson> settings_update(AppState& state, const CommandArgs& args) {
  auto settings = PAVONIX_TRY(args.record("settings", read_app_settings));
  PAVONIX_TRY(storage::save_settings(*state.db, *state.credentials, settings));
  PAVONIX_TRY(renew_ai_client(state, settings));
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
  if (state.ai_client->current()->requests_usage() != storage::requests_usage(saved)) {
    PAVONIX_TRY(
        renew_ai_client(state, PAVONIX_TRY(storage::load_settings(*state.db, *state.credentials))));
  }
  return saved;
}

}  // namespace pavonix::commands
