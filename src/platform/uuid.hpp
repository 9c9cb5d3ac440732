#pragma once

#include <string>

namespace pavonix::platform {

// A random version-4 UUID in canonical lower-case hyphenated form (36 characters).
std::string new_uuid_v4();

}  // namespace pavonix::platform
