#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// The service's models, sorted: {models: [{id, ownedBy?}], note?}. `apiBase` and `apiKey`
// default to those of the profile `profileId` (the active one when absent), whose headers go
// along, so the Settings view can try values before saving them.
Result<OrderedJson> models_list(AppState& state, const CommandArgs& args);

// The model list and one tiny chat request: {ok, latencyMs, models, message}. `apiBase`,
// `apiKey` and `model` default to those of the profile `profileId` (the active one when absent). A
// failed test is an answer with `ok` false, not an error.
Result<OrderedJson> connection_test(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
