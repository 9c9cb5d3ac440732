// The page's built files, embedded in the program at build time: nothing is read from disk at
// run time. Both the window and the browser mode serve them.
#pragma once

#include <span>
#include <string_view>

namespace pavonix::platform {

struct Asset {
  std::string_view path;  // relative to the page's root, e.g. "index.html", "assets/app.js"
  std::string_view mime;
  std::string_view data;
};

// Every embedded file (empty when the program was built without the page).
std::span<const Asset> embedded_assets();

// The file at `path` ("" and "/" mean "index.html"; a leading "/" is ignored); null when none.
const Asset* find_asset(std::string_view path);

// The policy every page response carries: scripts and everything else only from the app's own
// origin, no inline script and no eval; inline styles are allowed because the mathematics
// typesetter positions glyphs with them.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace pavonix::platform
