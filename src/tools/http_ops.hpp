// Making an HTTP request for a tool call.
#pragma once

#include <stop_token>
#include <string>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"

namespace pavonix::tools {

// Arguments: "url" (text), "method" (GET, POST, PUT, PATCH or DELETE in any case; default GET),
// "headers" (object of text values; others skipped), "body" (a string is sent as it is, any
// other value as compact JSON with a JSON content type). Answers
// {"body":"...","headers":{...},"status":N} for every status code. Uses its own connection,
// follows no redirects and sets no time limit; bodies past 64 MiB are refused. A stop requested
// on `stop` abandons the request at once (its connection is closed) and fails it with
// ErrorKind::cancelled.
Result<std::string> http_request(const platform::Json& arguments, std::stop_token stop = {});

}  // namespace pavonix::tools
