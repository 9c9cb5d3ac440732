#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// The active profile's settings, the API key included (the settings view masks it).
Result<OrderedJson> settings_get(AppState& state, const CommandArgs& args);
// Saves "settings" to the active profile, then replaces its client; turns holding the old one
// finish with it.
Result<OrderedJson> settings_update(AppState& state, const CommandArgs& args);

// Every preference with its value (defaults filled in).
Result<OrderedJson> preferences_get(AppState& state, const CommandArgs& args);
// Changes the preferences named in "preferences" (all or none); answers them all.
Result<OrderedJson> preferences_update(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
