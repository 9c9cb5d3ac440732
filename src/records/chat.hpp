// The records of a model conversation: messages, the tool calls an assistant message carries
// and the tool definitions a request offers. Plain data; their JSON forms live in ai/wire.hpp.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pavonix::records {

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
  // The model's reasoning, sent back only on an assistant message with tool calls within the
  // turn that produced it (some services want it there); never stored or loaded with history.
  std::optional<std::string> reasoning_content{};
  bool operator==(const ChatMessage&) const = default;

  static ChatMessage system(std::string text) { return {"system", std::move(text), {}, {}}; }
  static ChatMessage user(std::string text) { return {"user", std::move(text), {}, {}}; }
  static ChatMessage assistant(std::string text) { return {"assistant", std::move(text), {}, {}}; }
  static ChatMessage tool_result(std::string call_id, std::string text) {
    return {"tool", std::move(text), {}, std::move(call_id)};
  }
};

// What one request to the model cost, as the service counted it.
struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

// What an answer brought besides its text and calls: shown and stored with it, never sent
// back in a later turn. `reasoning_ms` is how long the reasoning streamed before the answer
// began.
struct AnswerDetails {
  std::optional<std::string> reasoning;
  std::optional<std::int64_t> reasoning_ms;
  std::optional<TokenUsage> usage;
  bool operator==(const AnswerDetails&) const = default;
};

struct FunctionDef {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // written exactly as held, null included
  bool operator==(const FunctionDef&) const = default;
};

struct ToolDef {
  std::string type = "function";
  FunctionDef function;
  bool operator==(const ToolDef&) const = default;
};

}  // namespace pavonix::records
