// The chat-completions wire format: the JSON that requests carry and the records that
// responses and streamed chunks are read into.
//
// Written (request side): ChatMessage, ToolCall, ToolDef (records/chat.hpp).
// Read (response side): ChatCompletionResponse, Choice, ResponseMessage, StreamChunk,
// StreamChoice, StreamDelta, StreamToolCall, StreamFunctionCall. Reading follows the rules of
// platform/json_reader.hpp: unknown keys skipped, duplicates, missing required keys and wrong
// types refused, null optionals absent.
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

struct ResponseMessage {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
};

struct Choice {
  ResponseMessage message;
};

struct ChatCompletionResponse {
  std::vector<Choice> choices;
};

struct StreamFunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const StreamFunctionCall&) const = default;
};

struct StreamToolCall {
  std::uint64_t index = 0;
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

struct StreamChunk {
  std::vector<StreamChoice> choices;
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
