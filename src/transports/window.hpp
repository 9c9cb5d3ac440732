// The desktop window: the page in a GTK window with a WebKit web view, commands run off the
// main loop.
#pragma once

#include <functional>
#include <string_view>

#include "platform/window_shell.hpp"
#include "state.hpp"

namespace pavonix::transports {

// Runs until the user closes the window; the exit status.
int run_window(AppState& state, const platform::WindowOptions& options);

// The commands only the window has, beside the table: `dialog_save {name, content}` writes the
// text to where the user chooses in the system's save dialog (answers {path}, or null when the
// user cancelled); with `contentBase64` instead of `content` it writes those bytes as they are.
// `dialog_open {filters: [{name, patterns}]}` reads the file the user picks (answers
// {name, content}, at most 16 MiB, or null); with `binary: true` it answers
// {name, contentBase64}, at most 50 MiB. Browser mode and the command line have no dialogs: to
// them these are unknown commands.
bool is_window_command(std::string_view name);

// Runs one of them: reads the arguments, asks `dialogs`, then reads or writes the file through
// `off_main` (the dialog answers on the main loop, which file work must not hold up), and
// calls `reply` exactly once.
void invoke_window_command(platform::FileDialogs& dialogs, std::string_view name,
                           std::string_view args_json,
                           const std::function<void(std::function<void()>)>& off_main,
                           platform::WindowHost::Reply reply);

}  // namespace pavonix::transports
