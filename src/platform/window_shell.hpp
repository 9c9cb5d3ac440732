// The desktop window: one GTK window with a WebKit web view that shows the embedded page and
// reaches the command table through a script message handler. The only part of the program
// that includes GTK or WebKit headers is the window module (src/platform/gtk).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pavonix::platform {

// What the window asks of the core.
class WindowHost {
 public:
  using Reply = std::function<void(bool ok, std::string payload)>;
  virtual ~WindowHost() = default;
  // Runs `command` off the main thread and calls `reply` exactly once, from any thread: ok with
  // the result's JSON text, or not ok with the error text.
  virtual void invoke(std::string command, std::string args_json, Reply reply) = 0;
};

struct WindowOptions {
  // Lets WebKitGTK's WebDriver drive the window (for end-to-end tests).
  bool automation = false;
};

// A kind of file an open dialog offers: what it is called, and its shell patterns ("*.json").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// The system's file dialogs over the window. Each asks once and answers once.
class FileDialogs {
 public:
  // The path the user chose, or nullopt when the user cancelled (or the window went).
  using Choice = std::function<void(std::optional<std::string> path)>;
  virtual ~FileDialogs() = default;
  // Asks where to save a file, suggesting the name `suggested_name`. Callable from any thread;
  // `done` is called exactly once, on the main loop.
  virtual void choose_save_path(std::string suggested_name, Choice done) = 0;
  // Asks for a file to open, offering `filters` (all files when empty). As above.
  virtual void choose_open_path(std::vector<FileFilter> filters, Choice done) = 0;
};

class Window : public FileDialogs {
 public:
  // Loads the window module and initialises GTK; fails when either cannot be done (no display).
  static Result<std::unique_ptr<Window>> create(const WindowOptions& options, WindowHost& host);

  virtual ~Window() = default;
  // Delivers one event of channel `channel` to the page; thread-safe, in order per caller.
  virtual void emit(std::string channel, std::string event_json) = 0;
  // Shows the window and runs the event loop until the user closes it; the exit status.
  virtual int run() = 0;
};

// A modal error dialog for a start-up failure (when a display is there); returns when closed.
// Skipped when PAVONIX_NO_DIALOG is set (scripts and tests), so a failed start ends at once.
void show_error_dialog(std::string_view title, std::string_view message);

// Whether a display is there to open a window on (DISPLAY or WAYLAND_DISPLAY is set).
bool display_available();

}  // namespace pavonix::platform
