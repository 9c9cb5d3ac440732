// The core's side of the two interactive transports: the window and browser mode both reach
// the one command table, and both deliver a turn's events to the channel the page named.
#pragma once

#include "platform/bridge_server.hpp"
#include "platform/window_shell.hpp"
#include "state.hpp"

namespace pavonix {

// Browser mode: serves the page and the commands until SIGINT or SIGTERM; the exit status.
// Prints "Pavonix is serving on http://HOST:PORT/?token=TOKEN" once it listens.
int serve(AppState& state, platform::BridgeServerOptions options);

// The window: runs until the user closes it; the exit status.
int run_window(AppState& state, const platform::WindowOptions& options);

}  // namespace pavonix
