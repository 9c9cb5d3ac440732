// Conversations and their messages: stored as they happen, listed for the interface, and
// rebuilt as model messages so a conversation can be continued.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/chat.hpp"
#include "records/conversation.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// A stored message from a row of these columns, in this order: id, role, content,
// tool_calls_json, tool_call_id, created_at, reasoning, reasoning_ms, prompt_tokens,
// completion_tokens, total_tokens.
records::MessageDto stored_message_from_row(const Row& row);

// Creates the conversation with `mode` unless it exists; an existing one is left unchanged.
Result<void> ensure_conversation(Pool& pool, std::string_view id, std::string_view mode);
// The profile and model a conversation was last sent with; each nullopt when none is stored
// (also for a conversation that does not exist yet).
struct ConversationChoice {
  std::optional<std::string> profile_id;
  std::optional<std::string> model;
  bool operator==(const ConversationChoice&) const = default;
};
Result<ConversationChoice> load_conversation_choice(Pool& pool, std::string_view id);
// Creates the conversation with `mode` unless it exists, and remembers `profile_id` and `model`
// for its later turns, both or neither.
Result<void> remember_conversation_choice(Pool& pool, std::string_view id, std::string_view mode,
                                          std::string_view profile_id, std::string_view model);
// Stores the message (with an answer's `details`) and marks the conversation updated, both or
// neither. The message's own `reasoning_content` is not stored: what is kept is `details`.
Result<void> save_message(Pool& pool, std::string_view conversation_id,
                          const records::ChatMessage& message,
                          const records::AnswerDetails& details = {});
// Oldest first; messages stored within the same second keep the order they were stored in.
Result<std::vector<records::MessageDto>> get_messages(Pool& pool, std::string_view conversation_id);
// The same messages as model messages; tool calls that do not decode are dropped silently.
// Reasoning stays behind: it is never sent to the model again.
Result<std::vector<records::ChatMessage>> load_conversation_messages(
    Pool& pool, std::string_view conversation_id);
// The last `limit` messages whose role is not "system", oldest first: all that a chat turn's
// context can send, without reading the rest of a long conversation.
Result<std::vector<records::ChatMessage>> load_recent_conversation_messages(
    Pool& pool, std::string_view conversation_id, std::size_t limit);
// Every conversation, most recently updated first (see conversation_catalog.hpp for pages).
Result<std::vector<records::ConversationSummary>> list_conversations(Pool& pool);

}  // namespace pavonix::storage
