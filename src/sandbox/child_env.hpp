// What the programs Pavonix starts for tools inherit: the environment they get, and the places
// of the desktop session (its bus, its runtime folder) that a confined one must not reach.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pavonix::sandbox {

// Pavonix's own variables (`PAVONIX_*`: the browser-mode token, the data directory, ...), which
// no child inherits. Takes a name or a whole "NAME=value" entry.
bool is_pavonix_variable(std::string_view entry);

// `environment` ("NAME=value" entries, null-terminated like `environ`) without Pavonix's own
// variables: what an unconfined child gets.
std::vector<std::string> unconfined_environment(const char* const* environment);

// What a confined child gets of `environment`: PATH, HOME, LANG, LC_*, TERM, USER, TMPDIR and
// the variables `listed` names (the `sandboxEnv` preference), as `environment` has them. Never
// Pavonix's own variables nor DBUS_SESSION_BUS_ADDRESS, even when listed: the session bus leads
// to the keyring.
std::vector<std::string> confined_environment(const char* const* environment,
                                              const std::vector<std::string>& listed);

// The socket files a D-Bus address names (`unix:path=...`, several addresses separated by `;`,
// values %-escaped). Abstract sockets and other transports have no file and are left out.
std::vector<std::filesystem::path> bus_socket_paths(std::string_view address);

// The folders of the user's desktop session that hold its sockets (the session bus, the
// keyring's control socket, agents): /run/user/UID and $XDG_RUNTIME_DIR, those that exist,
// resolved, without repeats. `runtime_dir` is the value of XDG_RUNTIME_DIR ("" when unset).
std::vector<std::filesystem::path> session_runtime_dirs(std::string_view runtime_dir);

}  // namespace pavonix::sandbox
