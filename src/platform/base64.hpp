// Base64 (RFC 4648, with padding) for bytes that travel inside JSON: skill archives to and from
// the page.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pavonix::platform {

std::string base64_encode(std::string_view bytes);

// Refuses anything but the standard alphabet with its padding ("not base64 text").
Result<std::string> base64_decode(std::string_view text);

}  // namespace pavonix::platform
