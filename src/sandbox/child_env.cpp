/*
 * Builds the environment that child processes inherit and finds where the desktop session keeps
 * its sockets. Both environment builders walk a null-terminated `environ`-style array and read
 * each entry's name as the text before its first '='. The unconfined builder drops only
 * `PAVONIX_*` entries, while the confined one keeps an allow-list. The bus helpers turn D-Bus
 * address text into socket files and collect the session runtime folders, resolved and without
 * repeats.
 */
#include "sandbox/child_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <system_error>

namespace pavonix::sandbox {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfinedVariables[] = {"PATH", "HOME", "LANG",
                                                   "TERM", "USER", "TMPDIR"};

std::string_view name_of(std::string_view entry) {
  // An entry without '=' makes find return npos, so the whole entry counts as its name and a bare
  // name passes through unchanged.
  return entry.substr(0, entry.find('='));
}

bool is_locale_variable(std::string_view name) {
  return name.starts_with("LC_");
}

// D-Bus escapes bytes in address values as %XX; anything malformed makes the value unusable.
std::optional<std::string> unescape_bus_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // A '%' needs two more characters after it, so a lone '%' or "%4" at the end makes the whole
    // value fail.
    if (i + 2 >= value.size()) return std::nullopt;
    int byte = 0;
    for (const char c : value.substr(i + 1, 2)) {
      byte *= 16;
      if (c >= '0' && c <= '9') {
        byte += c - '0';
      } else if (c >= 'a' && c <= 'f') {
        byte += c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        byte += c - 'A' + 10;
      } else {
        return std::nullopt;
      }
    }
    // For example, "%2F" gives 2*16+15 = 47, which is '/'.
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

}  // namespace

bool is_pavonix_variable(std::string_view entry) {
  return name_of(entry).starts_with("PAVONIX_");
}

std::vector<std::string> unconfined_environment(const char* const* environment) {
  std::vector<std::string> out;
  for (auto entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    if (!is_pavonix_variable(*entry)) out.emplace_back(*entry);
  }
  return out;
}

std::vector<std::string> confined_environment(const char* const* environment,
                                              const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (auto entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    // These are dropped before the allow-list check, so naming DBUS_SESSION_BUS_ADDRESS or a
    // PAVONIX_ variable in `listed` has no effect.
    if (is_pavonix_variable(name) || name == "DBUS_SESSION_BUS_ADDRESS") continue;
    const bool wanted =
        std::ranges::find(kConfinedVariables, name) != std::end(kConfinedVariables) ||
        is_locale_variable(name) || std::ranges::find(listed, name) != listed.end();
    if (wanted) out.emplace_back(*entry);
  }
  return out;
}

std::vector<fs::path> bus_socket_paths(std::string_view address) {
  std::vector<fs::path> paths;
  // For "unix:path=/tmp/a%2Cb,guid=1;tcp:host=x", the first address yields /tmp/a,b and the tcp
  // one is skipped; an "abstract=" member lacks the "path=" prefix and is ignored.
  for (const auto one : std::views::split(address, ';')) {
    const std::string_view text(one.begin(), one.end());
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != "unix") continue;
    for (const auto pair : std::views::split(text.substr(colon + 1), ',')) {
      const std::string_view member(pair.begin(), pair.end());
      if (!member.starts_with("path=")) continue;
      if (auto path = unescape_bus_value(member.substr(5)); path && !path->empty()) {
        paths.emplace_back(*path);
      }
    }
  }
  return paths;
}

std::vector<fs::path> session_runtime_dirs(std::string_view runtime_dir) {
  std::vector<fs::path> candidates = {fs::path("/run/user") / std::to_string(::getuid())};
  if (!runtime_dir.empty() && runtime_dir.find('\0') == std::string_view::npos) {
    candidates.emplace_back(runtime_dir);
  }
  std::vector<fs::path> dirs;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (!candidate.is_absolute() || !fs::is_directory(candidate, error)) continue;
    fs::path resolved = fs::canonical(candidate, error);
    if (error || resolved == "/") continue;
    // Comparing resolved paths means an XDG_RUNTIME_DIR that names the uid folder, or links to it,
    // appears only once.
    if (std::ranges::find(dirs, resolved) == dirs.end()) dirs.push_back(std::move(resolved));
  }
  return dirs;
}

}  // namespace pavonix::sandbox
