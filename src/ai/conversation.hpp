// The model's view of one chat turn: the system message followed by the conversation, trimmed
// by count so that a long conversation does not grow the request without limit, and so that it
// never opens in the middle of a round of tool calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.hpp"

namespace pavonix::ai {

// What the model is told for a tool call whose result was never stored.
inline constexpr std::string_view kUnfinishedToolResult =
    "Error: The tool call did not finish (Pavonix stopped before its result was stored)";

class ConversationContext {
 public:
  // A context holding one message: the system message with `system_prompt`.
  ConversationContext(std::string system_prompt, std::size_t max_messages);

  // Append a user message or an assistant answer, then trim.
  void add_user_message(std::string text);
  void add_assistant_message(std::string text);
  // Append an assistant tool request or a tool result without trimming, so that a round of tool
  // calls stays whole until the next user message or answer.
  // The reasoning that came with the calls goes back with them (within this turn only: the
  // context is rebuilt from storage, which never gives reasoning back).
  void add_assistant_tool_calls(std::optional<std::string> text, std::vector<ToolCall> calls,
                                std::optional<std::string> reasoning = std::nullopt);
  void add_tool_result(std::string tool_call_id, std::string result);

  // Keeps the first message and at most the last `max_messages` after it, starting at a user
  // message: the messages before the first user message among those are dropped too (all of
  // them when there is none), so that no tool result is kept without its request and no
  // request without its results.
  void trim();

  // Makes every round whole, as services require: a tool result that does not follow its
  // request is dropped, and a request whose results were never stored (Pavonix stopped while a
  // tool ran) gets kUnfinishedToolResult for each one missing. Part of trim.
  void complete_rounds();

  // In conversation order; the first is the system message. Owners may append stored history
  // directly (such appends do not trim).
  std::vector<ChatMessage> messages;
  // How many messages after the first one trimming keeps.
  std::size_t max_messages;
};

}  // namespace pavonix::ai
