#include "ai/conversation.hpp"

#include <algorithm>
#include <iterator>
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
                                                   std::vector<ToolCall> calls) {
  messages.push_back(ChatMessage{"assistant", std::move(text), std::move(calls), std::nullopt});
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
}

}  // namespace pavonix::ai
