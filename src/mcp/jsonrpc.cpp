/*
 * Builds the one-line JSON-RPC 2.0 texts sent to a server, and sorts each message that arrives
 * into a response, request, notification or invalid message. Every outgoing text starts from the
 * same two-member envelope and is written as compact JSON. read_message checks the version first,
 * then looks at `method`, `id`, `result` and `error` in that order. Requests from a server get
 * their reply from answer_server_request. Responses are matched to their callers through own_id.
 */
#include "mcp/jsonrpc.hpp"

#include <fmt/format.h>

namespace pavonix::mcp {

namespace {

Json envelope() {
  return Json{{"jsonrpc", "2.0"}};
}

// Returns nullopt only when `error` is not an object. A missing or mistyped code or message keeps
// the defaults 0 and empty, so `{}` still gives an error that describe() prints as "no message
// (code 0)".
std::optional<RpcError> read_error(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  RpcError out;
  if (auto code = error.find("code"); code != error.end() && code->is_number_integer()) {
    out.code = code->get<std::int64_t>();
  }
  if (auto message = error.find("message"); message != error.end() && message->is_string()) {
    out.message = message->get<std::string>();
  }
  if (auto data = error.find("data"); data != error.end()) out.data = *data;
  return out;
}

}  // namespace

RequestFailure transport_failure(std::string text) {
  return RequestFailure{RequestFailure::Kind::transport, {}, std::move(text)};
}

RequestFailure gone_failure(std::string text) {
  return RequestFailure{RequestFailure::Kind::gone, {}, std::move(text)};
}

Incoming read_message(Json message) {
  Incoming in;
  if (!message.is_object()) return in;
  auto version = message.find("jsonrpc");
  // The version must be the exact string "2.0": a missing version or the number 2.0 makes the
  // message invalid.
  if (version == message.end() || *version != "2.0") return in;
  auto method = message.find("method");
  auto id = message.find("id");
  auto params = message.find("params");
  // `method` is checked first, so a message holding both `method` and `result` is read as a
  // request or a notification.
  if (method != message.end()) {
    if (!method->is_string()) return in;
    in.method = method->get<std::string>();
    if (params != message.end()) in.params = std::move(*params);
    // An id of null counts as absent, so {"method":"x","id":null} is a notification and gets no
    // answer.
    if (id != message.end() && !id->is_null()) {
      in.kind = Incoming::Kind::request;
      in.id = std::move(*id);
    } else {
      in.kind = Incoming::Kind::notification;
    }
    return in;
  }
  // Without a method, only a message that has an id can be a response.
  if (id == message.end()) return in;
  in.id = std::move(*id);
  // `result` is taken over `error` when both are present, and a null result still makes a
  // response.
  if (auto result = message.find("result"); result != message.end()) {
    in.kind = Incoming::Kind::response;
    in.result = std::move(*result);
    return in;
  }
  if (auto error = message.find("error"); error != message.end()) {
    in.error = read_error(*error);
    // An `error` that is not an object leaves the message invalid, even though its id is already
    // set.
    if (in.error) in.kind = Incoming::Kind::response;
  }
  return in;
}

std::string request_text(RequestId id, std::string_view method, const Json& params) {
  Json message = envelope();
  message["id"] = id;
  message["method"] = method;
  if (!params.is_null()) message["params"] = params;
  return platform::to_compact(message);
}

std::string notification_text(std::string_view method, const Json& params) {
  Json message = envelope();
  message["method"] = method;
  if (!params.is_null()) message["params"] = params;
  return platform::to_compact(message);
}

std::string result_text(const Json& id, const Json& result) {
  Json message = envelope();
  message["id"] = id;
  message["result"] = result;
  return platform::to_compact(message);
}

std::string error_text(const Json& id, std::int64_t code, std::string_view message_text) {
  Json message = envelope();
  message["id"] = id;
  message["error"] = {{"code", code}, {"message", message_text}};
  return platform::to_compact(message);
}

std::string answer_server_request(const Incoming& request) {
  // The reply reuses the server's id as it came, whatever its JSON type.
  if (request.method == "ping") return result_text(request.id, Json::object());
  return error_text(request.id, kMethodNotFound,
                    fmt::format("Method not found: {}", request.method));
}

std::optional<RequestId> own_id(const Json& id) {
  // Ids Pavonix sends are integers, so a string or fractional id cannot be one of its own.
  if (id.is_number_integer()) return id.get<RequestId>();
  return std::nullopt;
}

std::string describe(const RpcError& error) {
  return fmt::format("{} (code {})", error.message.empty() ? "no message" : error.message,
                     error.code);
}

}  // namespace pavonix::mcp
