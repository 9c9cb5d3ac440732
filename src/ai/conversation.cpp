#include "ai/conversation.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

namespace pavonix::ai {

ConversationContext::ConversationContext(std::string system_prompt, std::size_t max_messages)
    : messages{ChatMessage::system(std::move(system_prompt))}, max_messages(max_messages) {}

void ConversationContext::add_user_message(std::string text) {
  messages.push_back(ChatMessage::user(std::move(text)));
  trim();
}

void ConversationContext::add_assistant_message(std::string text) {
  messages.push_back(ChatMessage::assistant(std::move(text)));
  trim();
}

void ConversationContext::add_assistant_tool_calls(std::optional<std::string> text,
                                                   std::vector<ToolCall> calls,
                                                   std::optional<std::string> reasoning) {
  messages.push_back(ChatMessage{"assistant", std::move(text), std::move(calls), std::nullopt,
                                 std::move(reasoning)});
}

void ConversationContext::add_tool_result(std::string tool_call_id, std::string result) {
  messages.push_back(ChatMessage{"tool", std::move(result), std::nullopt, std::move(tool_call_id)});
}

void ConversationContext::trim() {
  if (messages.empty()) return;
  auto kept = std::next(messages.begin());
  // Written as a subtraction so that no limit, however large, can overflow.
  if (messages.size() - 1 > max_messages) {
    kept += static_cast<std::ptrdiff_t>(messages.size() - 1 - max_messages);
  }
  // Services refuse a conversation that opens in the middle of a round (tool results without
  // the request that asked for them, a request whose results are gone), so the kept part starts
  // at a user message.
  kept = std::find_if(kept, messages.end(), [](const ChatMessage& m) { return m.role == "user"; });
  messages.erase(std::next(messages.begin()), kept);
  complete_rounds();
}

void ConversationContext::complete_rounds() {
  std::vector<ChatMessage> whole;
  whole.reserve(messages.size());
  std::size_t i = 0;
  while (i < messages.size()) {
    ChatMessage& message = messages[i++];
    if (message.role == "tool") continue;  // a result whose request is not right before it
    const bool request =
        message.role == "assistant" && message.tool_calls && !message.tool_calls->empty();
    whole.push_back(std::move(message));
    if (!request) continue;
    const std::size_t request_at = whole.size() - 1;
    std::set<std::string, std::less<>> answered;
    for (; i < messages.size() && messages[i].role == "tool"; ++i) {
      if (messages[i].tool_call_id) answered.insert(*messages[i].tool_call_id);
      whole.push_back(std::move(messages[i]));
    }
    const std::vector<ToolCall> calls = *whole[request_at].tool_calls;
    for (const ToolCall& call : calls) {
      if (!answered.contains(call.id)) {
        whole.push_back(ChatMessage::tool_result(call.id, std::string(kUnfinishedToolResult)));
      }
    }
  }
  messages = std::move(whole);
}

}  // namespace pavonix::ai
