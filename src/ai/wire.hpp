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
using records::TokenUsage;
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

// Services name the model's reasoning differently: `reasoning_content` or `reasoning`. Each is
// read when it is a string; any other value (some services put an object there) counts as
// absent, so that an unusual shape never costs the answer's text.

// What a complete answer's message holds. `details` is filled by the client, not by reading:
// the reasoning (the member, else a think block that the client takes out of `content`) and
// the response's usage.
struct ResponseMessage {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  records::AnswerDetails details{};
};

struct Choice {
  ResponseMessage message;
};

// With an error, `choices` is not read (and stays empty). `usage` is read leniently: an object
// with any of "prompt_tokens", "completion_tokens", "total_tokens" as a non-negative integer
// (a missing count is 0, a missing total the sum of the other two); anything else is no usage.
struct ChatCompletionResponse {
  std::vector<Choice> choices;
  std::optional<ServiceError> error;
  std::optional<TokenUsage> usage;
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
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  bool operator==(const StreamDelta&) const = default;
};

// The reasoning text of a delta or message: `reasoning_content` unless it is empty or absent,
// else `reasoning`; services that send both send the same text twice.
const std::optional<std::string>& reasoning_of(const std::optional<std::string>& reasoning_content,
                                               const std::optional<std::string>& reasoning);

struct StreamChoice {
  StreamDelta delta;
  bool operator==(const StreamChoice&) const = default;
};

// With an error, `choices` is not read (and stays empty). `usage` is read as in
// ChatCompletionResponse; services that report it send it in the last chunk (with no choices),
// some in every chunk with null until then.
struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<ServiceError> error;
  std::optional<TokenUsage> usage;
  bool operator==(const StreamChunk&) const = default;
};

// ---- writing ----

// A message as the request carries it: "role" and "content" (null when absent) always,
// "tool_calls", "tool_call_id" and "reasoning_content" only when present. Keys ascend, as in every
// request object.
Json to_json(const ChatMessage& message);
Json to_json(const ToolCall& call);
Json to_json(const ToolDef& def);

// The stored form of a list of tool calls: compact, members "id", "type", "function" (with
// "name", "arguments") in that order.
std::string tool_calls_to_stored_json(const std::vector<ToolCall>& calls);

// ---- reading ----

Result<std::vector<ToolCall>> read_tool_calls(std::string_view text);
// A "usage" value read by the rules of ChatCompletionResponse; nullopt when it is no usage.
std::optional<TokenUsage> usage_from_json(const Json& value);
// The usage that these counts (each a valid count or absent) make by the same rules.
std::optional<TokenUsage> usage_from_counts(std::optional<std::int64_t> prompt,
                                            std::optional<std::int64_t> completion,
                                            std::optional<std::int64_t> total);
Result<ChatCompletionResponse> read_chat_completion_response(std::string_view text);
Result<StreamChunk> read_stream_chunk(std::string_view text);

}  // namespace pavonix::ai
