// The desktop window lives in a module of its own (pavonix-window.so), loaded only when a
// window is opened: GTK and WebKit take over 100 ms to load and relocate, which browser mode
// and the command line should not pay. These are the module's two entry points; it reaches
// the rest of the core through the symbols that the program exports to it.
#pragma once

#include <string>

#include "platform/window_shell.hpp"

namespace pavonix::platform {

inline constexpr const char* kWindowModuleName = "pavonix-window.so";
inline constexpr const char* kWindowCreateSymbol = "pavonix_window_create";
inline constexpr const char* kWindowErrorDialogSymbol = "pavonix_window_error_dialog";

// Makes the window, or returns null with the reason in `error`.
using WindowCreateFunction = Window* (*)(const WindowOptions& options, WindowHost& host,
                                         std::string& error);
// Shows a modal error dialog; returns when it is closed.
using WindowErrorDialogFunction = void (*)(const std::string& title, const std::string& message);

}  // namespace pavonix::platform
