/*
 * Commands that list a service's models and test a connection, each against a target built from
 * the arguments laid over a stored profile. `read_target` takes a profile snapshot from
 * `state.profiles`. Each command then opens its own `HttpSession` with the probe limits. Nothing
 * is stored.
 */
#include "commands/models.hpp"

#include <optional>
#include <string>

#include "ai/connection_check.hpp"
#include "ai/models_client.hpp"
#include "storage/profile_repo.hpp"

namespace pavonix::commands {

namespace {

// The service (base, key and headers) to reach, and the model that the connection test uses.
struct Target {
  ai::ServiceTarget service;
  std::string model;
};

// The values given, and for those left out the profile's (`profileId`, else the active one):
// a profile that is not active is checked with its own key and headers, and typed values can
// be tried before they are saved.
Result<Target> read_target(AppState& state, const CommandArgs& args, bool with_model) {
  auto profile_id = PAVONIX_TRY(args.optional_string("profileId"));
  auto api_base = PAVONIX_TRY(args.optional_string("apiBase"));
  auto api_key = PAVONIX_TRY(args.optional_string("apiKey"));
  std::optional<std::string> model;
  // Without `with_model`, a `model` argument is not read at all, so `models_list` ignores it.
  if (with_model) model = PAVONIX_TRY(args.optional_string("model"));
  const auto profiles = state.profiles->current();
  // `profiles` keeps the snapshot alive while `entry` points into it. `active()` gives a
  // reference, so `entry` can be null only through `find`, which means `profile_id` holds a value
  // at the check below.
  const auto* entry = profile_id ? profiles->find(*profile_id) : &profiles->active();
  if (entry == nullptr) return std::unexpected(storage::no_profile_error(*profile_id));
  const auto& profile = entry->profile;
  return Target{
      {api_base.value_or(profile.api_base), api_key.value_or(profile.api_key), profile.headers},
      model.value_or(profile.model)};
}

OrderedJson model_json(const ai::ModelInfo& model) {
  OrderedJson out = OrderedJson::object();
  out["id"] = model.id;
  // `ownedBy` is left out rather than set to null when the service does not give it.
  if (model.owned_by) out["ownedBy"] = *model.owned_by;
  return out;
}

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

Result<OrderedJson> models_list(AppState& state, const CommandArgs& args) {
  auto target = PAVONIX_TRY(read_target(state, args, false));
  const platform::HttpSession http(ai::probe_limits());
  auto list = PAVONIX_TRY(ai::list_models(http, target.service));
  OrderedJson out = OrderedJson::object();
  OrderedJson models = OrderedJson::array();
  for (const auto& model : list.models) models.push_back(model_json(model));
  out["models"] = std::move(models);
  if (list.note) out["note"] = *list.note;
  return out;
}

Result<OrderedJson> connection_test(AppState& state, const CommandArgs& args) {
  auto target = PAVONIX_TRY(read_target(state, args, true));
  const platform::HttpSession http(ai::probe_limits());
  // `test_connection` returns a report, not a `Result`, so a failed test still becomes an answer.
  const auto report = ai::test_connection(http, target.service, target.model);
  OrderedJson out = OrderedJson::object();
  out["ok"] = report.ok;
  out["latencyMs"] = or_null(report.latency_ms);
  out["models"] = or_null(report.models);
  out["message"] = report.message;
  return out;
}

}  // namespace pavonix::commands
