// The records of a chat-completions conversation and their JSON wire format.
//
// Written (request side): ChatMessage, ToolCall, FunctionCall, ToolDef, FunctionDef.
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

namespace pavonix::ai {

using platform::Json;

struct FunctionCall {
  std::string name;
  // The arguments as the model produced them: a JSON object encoded in a string, never parsed
  // here.
  std::string arguments;
  bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool operator==(const ChatMessage&) const = default;

  static ChatMessage system(std::string text) { return {"system", std::move(text), {}, {}}; }
  static ChatMessage user(std::string text) { return {"user", std::move(text), {}, {}}; }
  static ChatMessage assistant(std::string text) { return {"assistant", std::move(text), {}, {}}; }
};

struct FunctionDef {
  std::string name;
  std::string description;
  Json parameters;  // written exactly as held, null included
  bool operator==(const FunctionDef&) const = default;
};

struct ToolDef {
  std::string type = "function";
  FunctionDef function;
  bool operator==(const ToolDef&) const = default;
};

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
};

struct StreamToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<StreamFunctionCall> function;
};

struct StreamDelta {
  std::optional<std::string> content;
  std::optional<std::vector<StreamToolCall>> tool_calls;
};

struct StreamChoice {
  StreamDelta delta;
};

struct StreamChunk {
  std::vector<StreamChoice> choices;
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
