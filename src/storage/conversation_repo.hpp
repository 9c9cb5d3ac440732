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

// Creates the conversation with `mode` unless it exists; an existing one is left unchanged.
Result<void> ensure_conversation(Pool& pool, std::string_view id, std::string_view mode);
// Stores the message and marks the conversation updated, both or neither.
Result<void> save_message(Pool& pool, std::string_view conversation_id,
                          const records::ChatMessage& message);
// Oldest first; messages stored within the same second keep the order they were stored in.
Result<std::vector<records::MessageDto>> get_messages(Pool& pool, std::string_view conversation_id);
// The same messages as model messages; tool calls that do not decode are dropped silently.
Result<std::vector<records::ChatMessage>> load_conversation_messages(
    Pool& pool, std::string_view conversation_id);
// The last `limit` messages whose role is not "system", oldest first: all that a chat turn's
// context can send, without reading the rest of a long conversation.
Result<std::vector<records::ChatMessage>> load_recent_conversation_messages(
    Pool& pool, std::string_view conversation_id, std::size_t limit);
// Every conversation, most recently updated first (see conversation_catalog.hpp for pages).
Result<std::vector<records::ConversationSummary>> list_conversations(Pool& pool);

}  // namespace pavonix::storage
