// Reading and writing whole files for tool calls.
#pragma once

#include <string>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::tools {

// Arguments: "path" (text). Answers the file's whole content, which must be UTF-8 and at most
// 64 MiB.
Result<std::string> read_file(const platform::Json& arguments);

// Arguments: "path", "content" (both text). Creates missing parent directories, replaces the
// file's content and answers "Written N bytes to PATH".
Result<std::string> write_file(const platform::Json& arguments);

}  // namespace pavonix::tools
