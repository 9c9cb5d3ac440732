#include "storage/preferences_repo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace pavonix::storage {

using platform::Json;
using platform::OrderedJson;

namespace {

constexpr std::string_view kUpsertPreference =
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)";

std::string_view expected_of(const PreferenceSpec& spec) {
  switch (spec.type) {
    case PreferenceType::boolean:
      return "a boolean";
    case PreferenceType::integer:
      return "an integer";
    case PreferenceType::text:
      return "a string";
    case PreferenceType::text_list:
      return "a list of strings";
  }
  return "a value";
}

bool fits(const PreferenceSpec& spec, const Json& value) {
  switch (spec.type) {
    case PreferenceType::boolean:
      return value.is_boolean();
    case PreferenceType::integer:
      return value.is_number_integer();
    case PreferenceType::text:
      return value.is_string() &&
             (spec.choices.empty() ||
              std::ranges::find(spec.choices, value.get<std::string>()) != spec.choices.end());
    case PreferenceType::text_list:
      return value.is_array() &&
             std::ranges::all_of(value, [](const Json& item) { return item.is_string(); });
  }
  return false;
}

Error unfit(const PreferenceSpec& spec) {
  std::string expected(expected_of(spec));
  if (spec.type == PreferenceType::text && !spec.choices.empty()) {
    expected = "one of";
    for (const auto& choice : spec.choices) expected += fmt::format(" `{}`", choice);
  }
  return Error(fmt::format("invalid value for preference `{}`: expected {}", spec.name, expected),
               ErrorKind::invalid_argument);
}

const PreferenceSpec* find_spec(const std::vector<PreferenceSpec>& specs, std::string_view name) {
  auto it = std::ranges::find(specs, name, &PreferenceSpec::name);
  return it == specs.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<PreferenceSpec>& app_preferences() {
  static const std::vector<PreferenceSpec> specs = {};
  return specs;
}

Result<OrderedJson> load_preferences(Pool& pool, const std::vector<PreferenceSpec>& specs) {
  std::map<std::string, std::string, std::less<>> stored;
  PAVONIX_TRY(pool.query("SELECT key, value FROM settings", {}, [&](const Row& row) {
    stored.emplace(row.text_or_empty(0), row.text_or_empty(1));
  }));
  OrderedJson out = OrderedJson::object();
  for (const auto& spec : specs) {
    Json value = spec.default_value;
    if (auto it = stored.find(spec.name); it != stored.end()) {
      auto doc = platform::JsonDocument::parse(it->second);
      if (doc && fits(spec, doc->value())) value = doc->value();
    }
    out[spec.name] = OrderedJson(value);
  }
  return out;
}

Result<std::vector<std::pair<std::string, Json>>> read_preference_changes(
    const platform::JsonValue& value, const std::vector<PreferenceSpec>& specs) {
  auto object = PAVONIX_TRY(value.object("a map of preferences"));
  std::vector<std::pair<std::string, Json>> changes;
  for (const auto& [name, given] : value.json().items()) {
    PAVONIX_TRY(object.member(name));  // refuses a name given twice
    const PreferenceSpec* spec = find_spec(specs, name);
    if (spec == nullptr) {
      return fail(fmt::format("unknown preference `{}`", name), ErrorKind::invalid_argument);
    }
    if (!fits(*spec, given)) return std::unexpected(unfit(*spec));
    changes.emplace_back(name, given);
  }
  return changes;
}

Result<void> save_preferences(Pool& pool,
                              const std::vector<std::pair<std::string, Json>>& changes) {
  auto tx = PAVONIX_TRY(pool.begin());
  for (const auto& [name, value] : changes) {
    PAVONIX_TRY(tx.execute(kUpsertPreference, {name, platform::to_compact(value)}));
  }
  return tx.commit();
}

}  // namespace pavonix::storage
