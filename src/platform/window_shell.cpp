// Opens the window module (pavonix-window.so) on first use. It sits next to the program in the
// build tree and in lib/pavonix below the installation prefix.
#include "platform/window_shell.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/window_module.hpp"

namespace pavonix::platform {

namespace {

struct WindowModule {
  WindowCreateFunction create = nullptr;
  WindowErrorDialogFunction error_dialog = nullptr;
  std::string error;  // why the module could not be loaded
};

std::vector<std::filesystem::path> module_candidates() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = program.parent_path();
  return {dir / kWindowModuleName, dir / ".." / "lib" / "pavonix" / kWindowModuleName};
}

WindowModule load_module() {
  WindowModule module;
  std::string tried;
  for (const auto& path : module_candidates()) {
    if (!std::filesystem::exists(path)) {
      tried += (tried.empty() ? "" : ", ") + path.lexically_normal().string();
      continue;
    }
    // Kept loaded for the life of the process: the window's code runs until the end.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      module.error = std::string("Cannot load the window module: ") + dlerror();
      return module;
    }
    module.create = reinterpret_cast<WindowCreateFunction>(dlsym(handle, kWindowCreateSymbol));
    module.error_dialog =
        reinterpret_cast<WindowErrorDialogFunction>(dlsym(handle, kWindowErrorDialogSymbol));
    if (module.create == nullptr || module.error_dialog == nullptr) {
      module.error = "Cannot load the window module: " + path.string() + " lacks its entry points";
      module.create = nullptr;
      module.error_dialog = nullptr;
    }
    return module;
  }
  module.error = "Cannot open a window: the window module is missing (looked for " + tried +
                 "); `pavonix serve` serves the page to a browser instead";
  return module;
}

const WindowModule& window_module() {
  static const WindowModule module = load_module();
  return module;
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace

Result<std::unique_ptr<Window>> Window::create(const WindowOptions& options, WindowHost& host) {
  const auto& module = window_module();
  if (module.create == nullptr) return fail(module.error);
  std::string error;
  std::unique_ptr<Window> window(module.create(options, host, error));
  if (!window) return fail(error);
  return window;
}

void show_error_dialog(std::string_view title, std::string_view message) {
  // Scripts and tests set PAVONIX_NO_DIALOG so that a failed start ends at once.
  if (env_flag("PAVONIX_NO_DIALOG") || !display_available()) return;
  const auto& module = window_module();
  if (module.error_dialog == nullptr) return;
  module.error_dialog(std::string(title), std::string(message));
}

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace pavonix::platform
