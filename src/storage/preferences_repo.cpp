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

std::string_view expected_of(const PreferenceDefinition& definition) {
  switch (definition.type) {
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

bool fits(const PreferenceDefinition& definition, const Json& value) {
  switch (definition.type) {
    case PreferenceType::boolean:
      return value.is_boolean();
    case PreferenceType::integer:
      return value.is_number_integer();
    case PreferenceType::text:
      return value.is_string() &&
             (definition.choices.empty() ||
              std::ranges::find(definition.choices, value.get<std::string>()) !=
                  definition.choices.end());
    case PreferenceType::text_list:
      return value.is_array() &&
             std::ranges::all_of(value, [](const Json& item) { return item.is_string(); });
  }
  return false;
}

Error unfit(const PreferenceDefinition& definition) {
  std::string expected(expected_of(definition));
  if (definition.type == PreferenceType::text && !definition.choices.empty()) {
    expected = "one of";
    for (const auto& choice : definition.choices) expected += fmt::format(" `{}`", choice);
  }
  return Error(
      fmt::format("invalid value for preference `{}`: expected {}", definition.name, expected),
      ErrorKind::invalid_argument);
}

const PreferenceDefinition* find_definition(const std::vector<PreferenceDefinition>& definitions,
                                            std::string_view name) {
  auto it = std::ranges::find(definitions, name, &PreferenceDefinition::name);
  return it == definitions.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<PreferenceDefinition>& app_preferences() {
  static const std::vector<PreferenceDefinition> definitions = {
      // Ask the user before each tool call that is not already allowed.
      {"askBeforeTools", PreferenceType::boolean, true},
      // How shell commands are confined: not at all, to the workspace folder, or to the
      // workspace folder without network.
      {"shellSandbox", PreferenceType::text, "off", {"off", "workspace", "isolated"}},
      // The one folder confined shell commands may write to.
      {"workspaceFolder", PreferenceType::text, ""},
      // The variables confined shell commands get beside PATH, HOME, LANG, LC_*, TERM, USER
      // and TMPDIR, by name.
      {"sandboxEnv", PreferenceType::text_list, Json::array()},
      // Ask streamed answers for a usage report (`stream_options`); off, as some services
      // refuse a request with a member they do not know.
      {"requestUsage", PreferenceType::boolean, false},
      // Folders of skill folders (each holding a SKILL.md) read beside ~/.agents/skills.
      {"skillFolders", PreferenceType::text_list, Json::array()},
  };
  return definitions;
}

Result<OrderedJson> load_preferences(Pool& pool,
                                     const std::vector<PreferenceDefinition>& definitions) {
  std::map<std::string, std::string, std::less<>> stored;
  PAVONIX_TRY(pool.query("SELECT key, value FROM settings", {}, [&](const Row& row) {
    stored.emplace(row.text_or_empty(0), row.text_or_empty(1));
  }));
  OrderedJson out = OrderedJson::object();
  for (const auto& definition : definitions) {
    Json value = definition.default_value;
    if (auto it = stored.find(definition.name); it != stored.end()) {
      auto doc = platform::JsonDocument::parse(it->second);
      if (doc && fits(definition, doc->value())) value = doc->value();
    }
    out[definition.name] = OrderedJson(value);
  }
  return out;
}

Result<std::vector<std::pair<std::string, Json>>> read_preference_changes(
    const platform::JsonValue& value, const std::vector<PreferenceDefinition>& definitions) {
  auto object = PAVONIX_TRY(value.object("a map of preferences"));
  std::vector<std::pair<std::string, Json>> changes;
  for (const auto& [name, given] : value.json().items()) {
    PAVONIX_TRY(object.member(name));  // refuses a name given twice
    const PreferenceDefinition* definition = find_definition(definitions, name);
    if (definition == nullptr) {
      return fail(fmt::format("unknown preference `{}`", name), ErrorKind::invalid_argument);
    }
    if (!fits(*definition, given)) return std::unexpected(unfit(*definition));
    changes.emplace_back(name, given);
  }
  return changes;
}

bool requests_usage(const OrderedJson& preferences) {
  const auto value = preferences.find("requestUsage");
  return value != preferences.end() && value->is_boolean() && value->get<bool>();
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
