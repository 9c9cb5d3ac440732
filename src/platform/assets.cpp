#include "platform/assets.hpp"

#include <algorithm>

namespace pavonix::platform {

// Defined by the generated source that embeds the page (see cmake/embed_assets.cmake).
std::span<const Asset> generated_assets();

std::span<const Asset> embedded_assets() {
  return generated_assets();
}

const Asset* find_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto assets = embedded_assets();
  auto it =
      std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace pavonix::platform
