// The desktop window: the page in a GTK window with a WebKit web view, commands run off the
// main loop.
#pragma once

#include "platform/window_shell.hpp"
#include "state.hpp"

namespace pavonix::transports {

// Runs until the user closes the window; the exit status.
int run_window(AppState& state, const platform::WindowOptions& options);

}  // namespace pavonix::transports
