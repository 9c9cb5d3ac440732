#include "commands/settings.hpp"

#include "storage/settings_repo.hpp"

namespace pavonix::commands {

Result<OrderedJson> settings_get(AppState& state, const CommandArgs&) {
  auto settings = PAVONIX_TRY(storage::load_settings(*state.db, *state.credentials));
  return to_json(settings);
}

Result<OrderedJson> settings_update(AppState& state, const CommandArgs& args) {
  auto settings = PAVONIX_TRY(args.record("settings", read_app_settings));
  PAVONIX_TRY(storage::save_settings(*state.db, *state.credentials, settings));
  auto client =
      std::make_shared<const ai::AiClient>(settings.api_base, settings.api_key, settings.model);
  // Waits for every turn that holds the current client.
  *state.ai_client->write() = std::move(client);
  return OrderedJson(nullptr);
}

}  // namespace pavonix::commands
