// Making an HTTP request for a tool call.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "tools/http_destination.hpp"

namespace pavonix::tools {

// A request's time limit when the call names none, and the longest one a call may ask for.
inline constexpr std::uint64_t kHttpDefaultTimeoutSeconds = 60;
inline constexpr std::uint64_t kHttpLongestTimeoutSeconds = 600;

// Arguments: "url" (text), "method" (GET, POST, PUT, PATCH or DELETE in any case; default GET),
// "headers" (object of text values; others skipped), "body" (a string is sent as it is, any
// other value as compact JSON with a JSON content type), "timeout" (whole seconds for the whole
// request, connecting included; default 60, at most 600, read as timeout_seconds reads it).
// Answers {"body":"...","headers":{...},"status":N} for every status code. Uses its own
// connection and follows no redirects; bodies past 64 MiB are refused, and a request still
// running when its limit passes fails with "HTTP request timed out after Ns". A stop requested
// on `stop` abandons the request at once (its connection is closed) and fails it with
// ErrorKind::cancelled. The request goes only where `checked` (the destination of this URL,
// checked before the user was asked) says; without it the URL's destination is checked here
// (tools/http_destination.hpp: link-local addresses are refused, names resolved once).
Result<std::string> http_request(const platform::Json& arguments, std::stop_token stop = {},
                                 const HttpDestination* checked = nullptr);

// Whether `arguments` pass the checks http_request makes before anything else (a URL, an
// accepted method, well-formed headers); those that do not fail there, in its words.
bool http_arguments_sendable(const platform::Json& arguments);

}  // namespace pavonix::tools
