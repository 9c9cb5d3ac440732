// Preferences: options beyond the three settings, each a further row of the `settings` table
// (key = the preference's name, value = its JSON text). `settings_get` and `settings_update`
// never see them; the page reads them all at once and changes only those it names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

enum class PreferenceType { boolean, integer, text, text_list };

struct PreferenceDefinition {
  std::string name;  // camelCase, as the page names it
  PreferenceType type;
  platform::Json default_value;
  // For text: the values allowed (empty: any text).
  std::vector<std::string> choices = {};
};

// The preferences Pavonix knows, in the order the page lists them. New ones are appended here;
// none is ever renamed, so stored rows keep their meaning.
const std::vector<PreferenceDefinition>& app_preferences();

// Every preference with its value, stored or default, in the list's order. A stored value that
// does not decode or does not fit its type reads as the default.
Result<platform::OrderedJson> load_preferences(
    Pool& pool, const std::vector<PreferenceDefinition>& definitions);

// The changes an object names, checked: an unknown name is refused with that name
// ("unknown preference `x`"), a value of the wrong type with the expected one.
Result<std::vector<std::pair<std::string, platform::Json>>> read_preference_changes(
    const platform::JsonValue& value, const std::vector<PreferenceDefinition>& definitions);

// Whether loaded preferences ask streamed answers for usage reports ("requestUsage").
bool requests_usage(const platform::OrderedJson& preferences);

// Stores the changes in one transaction; preferences not named keep their values.
Result<void> save_preferences(Pool& pool,
                              const std::vector<std::pair<std::string, platform::Json>>& changes);

}  // namespace pavonix::storage
