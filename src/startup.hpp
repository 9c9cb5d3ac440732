// Start-up: the steps that build the one AppState, shared by every way of running Pavonix.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The folders skills are read from: ~/.agents/skills and those of the `skillFolders` preference.
std::vector<std::filesystem::path> skill_roots(AppState& state);

// Reads the skill folders on a thread of their own, then again when they change, and keeps the
// registry in step. Start-up does not wait for it: commands are answered meanwhile.
void watch_skill_folders(AppState& state);

// Reads the skill folders once, now: a single command line call does not outlive a watch.
void read_skill_folders_once(AppState& state);

}  // namespace pavonix
