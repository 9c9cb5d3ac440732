// Conversations and their messages: stored as they happen, listed for the interface, and
// rebuilt as model messages so a conversation can be continued.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.hpp"
#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

struct MessageDto {
  std::string id;
  std::string role;
  std::optional<std::string> content;
  // The stored JSON text itself, not decoded.
  std::optional<std::string> tool_calls_json;
  std::optional<std::string> tool_call_id;
  std::string created_at;
};

struct ConversationSummary {
  std::string id;
  std::optional<std::string> title;
  std::string mode;
  std::string created_at;
  std::string updated_at;
};

// "id", "role", "content", "toolCallsJson", "toolCallId", "createdAt"
platform::OrderedJson to_json(const MessageDto& message);
// "id", "title", "mode", "createdAt", "updatedAt"
platform::OrderedJson to_json(const ConversationSummary& summary);

// Creates the conversation with `mode` unless it exists; an existing one is left unchanged.
Result<void> ensure_conversation(Pool& pool, std::string_view id, std::string_view mode);
// Stores the message, then marks the conversation updated (two separate commits).
Result<void> save_message(Pool& pool, std::string_view conversation_id,
                          const ai::ChatMessage& message);
// Oldest first; messages stored within the same second keep the order they were stored in.
Result<std::vector<MessageDto>> get_messages(Pool& pool, std::string_view conversation_id);
// The same messages as model messages; tool calls that do not decode are dropped silently.
Result<std::vector<ai::ChatMessage>> load_conversation_messages(Pool& pool,
                                                                std::string_view conversation_id);
// The last `limit` messages whose role is not "system", oldest first: all that a chat turn's
// context can send, without reading the rest of a long conversation.
Result<std::vector<ai::ChatMessage>> load_recent_conversation_messages(
    Pool& pool, std::string_view conversation_id, std::size_t limit);
// Most recently updated first.
Result<std::vector<ConversationSummary>> list_conversations(Pool& pool);

}  // namespace pavonix::storage
