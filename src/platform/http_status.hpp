// The standard reason phrases of HTTP status codes, for messages that name a status.
#pragma once

#include <string_view>

namespace pavonix::platform {

// "Not Found" for 404, ...; "<unknown status code>" for a code the registry does not list.
std::string_view reason_phrase(int status);

}  // namespace pavonix::platform
