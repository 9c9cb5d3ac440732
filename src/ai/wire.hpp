// The chat-completions wire format: the JSON that requests carry and the records that
// responses and streamed chunks are read into.
//
// Written (request side): ChatMessage, ToolCall, ToolDef (records/chat.hpp).
// Read (response side): ChatCompletionResponse, Choice, ResponseMessage, StreamChunk,
// StreamChoice, StreamDelta, StreamToolCall, StreamFunctionCall, ServiceError. Reading follows
// the rules of platform/json_reader.hpp: unknown keys skipped, duplicates, missing required keys
// and wrong types refused, null optionals absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "records/chat.hpp"

namespace pavonix::ai {

using platform::Json;
using records::ChatMessage;
using records::FunctionCall;
using records::FunctionDef;
using records::ToolCall;
using records::ToolDef;

// An error that the service reports inside a successful response or a stream (an "error"
// member, as services send when a request fails after its status line has gone out). Read from
// a non-empty object ("message", and "code" or else "type") or a non-empty string; any other
// value, null included, counts as no error.
struct ServiceError {
  std::string message;
  std::optional<std::string> code;  // a numeric code as its number
  std::optional<std::string> type;
  bool operator==(const ServiceError&) const = default;
};

// What the user sees: "API error: " + the message, then the code (else the type) in
// parentheses when there is one.
std::string error_text(const ServiceError& error);

// The error a whole body reports, when it is a JSON object with an "error" member (a service
// that answers a streamed request with a plain JSON error and status 200).
std::optional<ServiceError> service_error_in_body(std::string_view body);

struct ResponseMessage {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
};

struct Choice {
  ResponseMessage message;
};

// With an error, `choices` is not read (and stays empty).
struct ChatCompletionResponse {
  std::vector<Choice> choices;
  std::optional<ServiceError> error;
};

struct StreamFunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const StreamFunctionCall&) const = default;
};

// `index` numbers the call within the answer; some services leave it out and send each call
// whole, or continue a call by its `id`.
struct StreamToolCall {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<StreamFunctionCall> function;
  bool operator==(const StreamToolCall&) const = default;
};

struct StreamDelta {
  std::optional<std::string> content;
  std::optional<std::vector<StreamToolCall>> tool_calls;
  bool operator==(const StreamDelta&) const = default;
};

struct StreamChoice {
  StreamDelta delta;
  bool operator==(const StreamChoice&) const = default;
};

// With an error, `choices` is not read (and stays empty).
struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<ServiceError> error;
  bool operator==(const StreamChunk&) const = default;
};

// ---- writing ----

// A message as the request carries it: "role" and "content" (null when absent) always,
// "tool_calls" and "tool_call_id" only when present. Keys ascend, as in every request object.
Json to_json(const ChatMessage& message);
Json to_json(const ToolCall& call);
Json to_json(const ToolDef& def);

// The stored form of a list of tool calls: compact, members "id", "type", "function" (with
// "name", "arguments") in that order.
std::string tool_calls_to_stored_json(const std::vector<ToolCall>& calls);

// ---- reading ----

Result<std::vector<ToolCall>> read_tool_calls(std::string_view text);
Result<ChatCompletionResponse> read_chat_completion_response(std::string_view text);
Result<StreamChunk> read_stream_chunk(std::string_view text);

}  // namespace pavonix::ai
