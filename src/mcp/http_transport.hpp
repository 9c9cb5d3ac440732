// MCP over Streamable HTTP: each message a POST to the server's one address, with
// `Accept: application/json, text/event-stream`; an answer comes as one JSON object or as an
// event stream that may carry the server's notifications before it. A legacy server's session id
// (`Mcp-Session-Id`) goes with every later request, its GET stream (when it offers one) brings
// its own messages, and DELETE ends the session on close.
#pragma once

#include <memory>
#include <string>

#include "mcp/config.hpp"
#include "mcp/connection.hpp"

namespace pavonix::mcp {

struct HttpLaunch {
  std::string server;  // its name, for the log
  std::string url;
  NamedValues headers;  // the configuration's, secrets and variables filled in; never logged
};

// Nothing is sent until the first request.
Result<std::unique_ptr<Connection>> start_http(const HttpLaunch& launch);

}  // namespace pavonix::mcp
