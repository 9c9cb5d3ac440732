#include "commands/models.hpp"

#include <optional>
#include <string>

#include "ai/connection_check.hpp"
#include "ai/models_client.hpp"
#include "storage/settings_repo.hpp"

namespace pavonix::commands {

namespace {

struct Target {
  ai::ServiceTarget service;
  std::string model;
};

// The values given, and the stored settings for those left out (read only when needed, so
// that a check of typed values never waits for the keyring).
Result<Target> read_target(AppState& state, const CommandArgs& args, bool with_model) {
  auto api_base = PAVONIX_TRY(args.optional_string("apiBase"));
  auto api_key = PAVONIX_TRY(args.optional_string("apiKey"));
  std::optional<std::string> model;
  if (with_model) model = PAVONIX_TRY(args.optional_string("model"));
  if (!api_base || !api_key || (with_model && !model)) {
    auto stored = PAVONIX_TRY(storage::load_settings(*state.db, *state.credentials));
    if (!api_base) api_base = std::move(stored.api_base);
    if (!api_key) api_key = std::move(stored.api_key);
    if (with_model && !model) model = std::move(stored.model);
  }
  return Target{{std::move(*api_base), std::move(*api_key)}, model.value_or("")};
}

OrderedJson model_json(const ai::ModelInfo& model) {
  OrderedJson out = OrderedJson::object();
  out["id"] = model.id;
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
  const auto report = ai::test_connection(http, target.service, target.model);
  OrderedJson out = OrderedJson::object();
  out["ok"] = report.ok;
  out["latencyMs"] = or_null(report.latency_ms);
  out["models"] = or_null(report.models);
  out["message"] = report.message;
  return out;
}

}  // namespace pavonix::commands
