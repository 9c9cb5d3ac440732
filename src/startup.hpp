// Start-up: the steps that build the one AppState, shared by every way of running Pavonix.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "state.hpp"

namespace pavonix {

// Sends log events to standard output (or standard error, for transports whose standard
// output is their answer), with the level filter from PAVONIX_LOG (comma-separated
// `level` and `target=level` directives, "info" when unset) and no colours under NO_COLOR.
void install_logging(bool to_stderr);

// Resolves the data directory, opens the database, loads the profiles and every skill, and
// builds the profiles' clients, the sandbox policy, the registry and the task manager. The first
// failing step's error text ends start-up.
Result<std::shared_ptr<AppState>> start_up(const std::optional<std::string>& data_dir_arg);

}  // namespace pavonix
