// Browser mode: the page and the command table over loopback HTTP, for headless machines and
// end-to-end tests in a real browser.
#pragma once

#include "platform/bridge_server.hpp"
#include "state.hpp"

namespace pavonix::transports {

// Serves the page and the commands until SIGINT or SIGTERM; the exit status. Prints
// "Pavonix is serving on http://HOST:PORT/?token=TOKEN" once it listens.
int serve(AppState& state, platform::BridgeServerOptions options);

}  // namespace pavonix::transports
