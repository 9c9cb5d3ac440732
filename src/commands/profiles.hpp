// Provider profiles: the list, and creating, changing, deleting and activating one. Every change
// is stored first and then published as a new set of clients; turns under way keep theirs.
#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// Every profile in the order they were made: {id, name, apiBase, model, headers, hasKey,
// active}, never a key.
Result<OrderedJson> profile_list(AppState& state, const CommandArgs& args);
// {profile: {name, apiBase, model?, apiKey?, headers?}}: answers the new profile (not active).
Result<OrderedJson> profile_create(AppState& state, const CommandArgs& args);
// {profileId, profile: {...}}: changes the members given; answers the profile.
Result<OrderedJson> profile_update(AppState& state, const CommandArgs& args);
// {profileId}: not the last one. Conversations that used it go on with the active profile.
Result<OrderedJson> profile_delete(AppState& state, const CommandArgs& args);
// {profileId}: the settings commands act on it from now on; answers the profile.
Result<OrderedJson> profile_activate(AppState& state, const CommandArgs& args);

// Reads every profile from storage again and publishes their clients (keeping those of the
// profiles that did not change). Callers hold `state.profile_changes` from their own write on.
Result<void> publish_profiles(AppState& state);

}  // namespace pavonix::commands
