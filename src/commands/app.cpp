/*
 * Builds the app_status answer from the running state: version, data directory, credential store
 * name and any credential problem.
 */
#include "commands/app.hpp"

#include "storage/settings_repo.hpp"

namespace pavonix::commands {

Result<OrderedJson> app_status(AppState& state, const CommandArgs&) {
  OrderedJson out = OrderedJson::object();
  out["version"] = PAVONIX_VERSION;
  out["dataDir"] = state.data_dir.string();
  out["credentialStore"] = state.credentials->name();
  auto problem = storage::credential_problem(*state.credentials);
  // No problem is written as null, so the key is always present.
  out["credentialProblem"] = problem ? OrderedJson(*problem) : OrderedJson(nullptr);
  return out;
}

}  // namespace pavonix::commands
