// JSON-RPC 2.0 as MCP uses it: the messages Pavonix sends, and the reading of those it gets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_reader.hpp"

namespace pavonix::mcp {

using platform::Json;

// Ids of the requests Pavonix sends: a counter per connection.
using RequestId = std::int64_t;

inline constexpr std::int64_t kMethodNotFound = -32601;

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  Json data;  // null when the server sent none
};

// Why a request got no result.
struct RequestFailure {
  enum class Kind {
    rpc,        // the server answered with an error (`rpc` holds it)
    transport,  // the message could not be carried, or the server's answer made no sense
    timed_out,  // the deadline passed
    cancelled,  // the caller's stop
    gone,       // the server ended (its process, its session) before it answered
  };
  Kind kind = Kind::transport;
  RpcError rpc;
  std::string text;     // for the other kinds: what happened, in words
  int http_status = 0;  // an HTTP server's refusal without a JSON-RPC error in it
};

using RequestResult = std::expected<Json, RequestFailure>;

RequestFailure transport_failure(std::string text);
RequestFailure gone_failure(std::string text);

// One message that arrived.
struct Incoming {
  enum class Kind { response, request, notification, invalid };
  Kind kind = Kind::invalid;
  Json id;             // responses and requests
  std::string method;  // requests and notifications
  Json params;         // null when absent
  Json result;         // responses: the result, or null with `error` set
  std::optional<RpcError> error;
};

// What kind of message `message` is; anything not a JSON-RPC 2.0 object is `invalid`.
Incoming read_message(Json message);

// The texts of messages to send: compact JSON on one line, without its line feed. Null params
// are left out.
std::string request_text(RequestId id, std::string_view method, const Json& params);
std::string notification_text(std::string_view method, const Json& params);
std::string result_text(const Json& id, const Json& result);
std::string error_text(const Json& id, std::int64_t code, std::string_view message);

// The answer to a request a server sent: `ping` is answered with an empty result, anything else
// with "method not found" (Pavonix offers a server nothing of its own: no roots, no sampling, no
// elicitation).
std::string answer_server_request(const Incoming& request);

// The id of a response Pavonix is waiting for, when `id` is one of its own.
std::optional<RequestId> own_id(const Json& id);

// The server's error as words: "MESSAGE (code -32602)".
std::string describe(const RpcError& error);

}  // namespace pavonix::mcp
