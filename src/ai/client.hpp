// The chat-completions client and the records of a conversation with their JSON wire format.
//
// Written (request side): ChatMessage, ToolCall, FunctionCall, ToolDef, FunctionDef.
// Read (response side): ChatCompletionResponse, Choice, ResponseMessage, StreamChunk,
// StreamChoice, StreamDelta, StreamToolCall, StreamFunctionCall. Reading follows the rules of
// platform/json_reader.hpp: unknown keys skipped, duplicates, missing required keys and wrong
// types refused, null optionals absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/streaming.hpp"
#include "platform/http_client.hpp"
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

// ---- the client ----

// What a streamed answer leaves behind: its text (every content piece, joined) and its tool
// calls in index order.
struct StreamResult {
  std::string text;
  std::vector<ToolCall> tool_calls;
  bool operator==(const StreamResult&) const = default;
};

// Tool-call pieces whose index is this or larger are skipped: a faulty service must not make
// the client grow its list of calls without limit.
inline constexpr std::uint64_t kMaxToolCalls = 1024;

// The door to the model service: POSTs a conversation to `api_base` + "/chat/completions",
// either for one complete answer or as a stream whose pieces become events while they arrive.
// Immutable once built and safe to call from many threads at once; a request takes up an idle
// connection that an earlier one left. Failures come back as texts ("API request failed: ...",
// "API error 401 Unauthorized: ...", "Failed to parse response: ...", "No choices in response",
// "Stream error: ..."); nothing is retried and nothing is logged. Connecting may take 30 s; a
// request that receives nothing for 10 minutes fails, with "API request failed: " while it
// waits for the status line and with "Stream error: " (streamed) or
// "Failed to parse response: " (complete) once the body has begun.
class AiClient {
 public:
  // Every trailing "/" of `api_base` is removed.
  AiClient(std::string api_base, std::string api_key, std::string model);
  // The same with other time limits than the usual 30 s to connect and 10 min without data.
  AiClient(std::string api_base, std::string api_key, std::string model,
           platform::HttpLimits limits);
  ~AiClient();
  AiClient(AiClient&&) noexcept;
  AiClient& operator=(AiClient&&) noexcept;

  const std::string& api_base() const { return api_base_; }
  const std::string& model() const { return model_; }

  // The first choice's message of a complete (non-streamed) answer.
  Result<ResponseMessage> chat_completion(const std::vector<ChatMessage>& messages,
                                          const std::optional<std::vector<ToolDef>>& tools) const;

  // Streams the answer: each piece of text and of tool calls is sent to `channel` as soon as
  // its line has arrived ("token", "toolCallStart", "toolCallArg"), and one
  // "toolCallComplete" per call follows when the answer has ended. Events that the channel
  // cannot deliver are dropped; streaming goes on.
  Result<StreamResult> chat_completion_stream(const std::vector<ChatMessage>& messages,
                                              const std::optional<std::vector<ToolDef>>& tools,
                                              EventChannel& channel) const;

 private:
  std::string request_body(const std::vector<ChatMessage>& messages,
                           const std::optional<std::vector<ToolDef>>& tools, bool stream) const;
  std::vector<std::string> request_headers() const;

  std::string api_base_;
  std::string api_key_;
  std::string model_;
  std::unique_ptr<platform::HttpSession> http_;
};

}  // namespace pavonix::ai
