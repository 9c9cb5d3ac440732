/*
 * Stores chat messages and the profile and model each conversation last used in SQLite, and reads
 * them back. Messages come back either as stored records with their answer details or as model
 * messages, and the model form uses fewer columns. Both row readers depend on the SELECT
 * statements below listing their columns in a fixed order. Writes that touch two things, such as a
 * message plus the conversation's updated_at, share one transaction.
 */
#include "storage/conversation_repo.hpp"

#include <algorithm>

#include "ai/wire.hpp"
#include "platform/uuid.hpp"
#include "storage/conversation_catalog.hpp"

namespace pavonix::storage {

using records::ChatMessage;
using records::ConversationSummary;
using records::MessageDto;

namespace {

// OR IGNORE makes a second call for an existing id a no-op, so the first mode given is kept.
constexpr std::string_view kEnsureConversation =
    "INSERT OR IGNORE INTO conversations (id, mode) VALUES (?, ?)";
// The eleven placeholders are bound positionally by save_message; its parameter list must keep
// this column order.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, conversation_id, role, content, tool_calls_json, tool_call_id, "
    "reasoning, reasoning_ms, prompt_tokens, completion_tokens, total_tokens) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectChoice =
    "SELECT profile_id, model FROM conversations WHERE id = ?";
constexpr std::string_view kRememberChoice =
    "UPDATE conversations SET profile_id = ?, model = ? WHERE id = ?";
constexpr std::string_view kTouchConversation =
    "UPDATE conversations SET updated_at = datetime('now') WHERE id = ?";
// Timestamps have one-second resolution, so the row id orders the messages of one second.
constexpr std::string_view kSelectMessages =
    "SELECT id, role, content, tool_calls_json, tool_call_id, created_at, reasoning, "
    "reasoning_ms, prompt_tokens, completion_tokens, total_tokens FROM messages WHERE "
    "conversation_id = ? ORDER BY created_at ASC, rowid ASC";
// Newest first, the same order reversed; the row id makes the tie order explicit. What the
// model is sent again needs no reasoning or usage.
constexpr std::string_view kSelectRecentMessages =
    "SELECT id, role, content, tool_calls_json, tool_call_id, created_at FROM messages WHERE "
    "conversation_id = ? AND role <> 'system' ORDER BY created_at DESC, rowid DESC LIMIT ?";

// Columns 0 to 5 are read by position, so both SELECTs list these six first and
// stored_message_from_row can build on this.
MessageDto model_message_from_row(const Row& row) {
  return MessageDto{row.text_or_empty(0), row.text_or_empty(1), row.text(2),
                    row.text(3),          row.text(4),          row.text_or_empty(5)};
}

// Usage is stored with all three counts or none.
std::optional<records::TokenUsage> usage_from_row(const Row& row, int first) {
  // The total alone decides whether usage exists. A row with total 30, null prompt and 12
  // completion gives {0, 12, 30}.
  const auto total = row.optional_integer(first + 2);
  if (!total) return std::nullopt;
  return records::TokenUsage{row.optional_integer(first).value_or(0),
                             row.optional_integer(first + 1).value_or(0), *total};
}

// Tool calls that fail to decode leave tool_calls unset rather than failing the load. Details are
// not copied: the model message carries no reasoning or usage.
ChatMessage to_chat_message(MessageDto&& dto) {
  ChatMessage message;
  message.role = std::move(dto.role);
  message.content = std::move(dto.content);
  message.tool_call_id = std::move(dto.tool_call_id);
  if (dto.tool_calls_json) {
    auto calls = ai::read_tool_calls(*dto.tool_calls_json);
    if (calls) message.tool_calls = std::move(*calls);
  }
  return message;
}

std::vector<ChatMessage> to_chat_messages(std::vector<MessageDto>&& dtos) {
  std::vector<ChatMessage> messages;
  messages.reserve(dtos.size());
  for (auto& dto : dtos) messages.push_back(to_chat_message(std::move(dto)));
  return messages;
}

}  // namespace

// Columns 6 and 7 are reasoning and its duration, and usage_from_row reads 8, 9 and 10 as prompt,
// completion and total.
MessageDto stored_message_from_row(const Row& row) {
  MessageDto message = model_message_from_row(row);
  message.details =
      records::AnswerDetails{row.text(6), row.optional_integer(7), usage_from_row(row, 8)};
  return message;
}

Result<void> ensure_conversation(Pool& pool, std::string_view id, std::string_view mode) {
  PAVONIX_TRY(pool.execute(kEnsureConversation, {id, mode}));
  return {};
}

Result<ConversationChoice> load_conversation_choice(Pool& pool, std::string_view id) {
  auto rows =
      PAVONIX_TRY(pool.fetch_all<ConversationChoice>(kSelectChoice, {id}, [](const Row& row) {
        return ConversationChoice{row.text(0), row.text(1)};
      }));
  // An unknown id is not an error; it yields an empty choice, the same as a conversation that
  // never stored one.
  if (rows.empty()) return ConversationChoice{};
  return rows.front();
}

Result<void> remember_conversation_choice(Pool& pool, std::string_view id, std::string_view mode,
                                          std::string_view profile_id, std::string_view model) {
  // Creating the row first inside the same transaction lets the UPDATE find a row even on a
  // conversation's first turn.
  auto tx = PAVONIX_TRY(pool.begin());
  PAVONIX_TRY(tx.execute(kEnsureConversation, {id, mode}));
  PAVONIX_TRY(tx.execute(kRememberChoice, {profile_id, model, id}));
  return tx.commit();
}

Result<void> save_message(Pool& pool, std::string_view conversation_id, const ChatMessage& message,
                          const records::AnswerDetails& details) {
  // Each call stores a new row under a fresh random id. That id is not returned, so saving the
  // same message twice stores it twice.
  std::string id = platform::new_uuid_v4();
  std::optional<std::string> tool_calls_json;
  if (message.tool_calls) tool_calls_json = ai::tool_calls_to_stored_json(*message.tool_calls);
  const auto& usage = details.usage;
  auto tx = PAVONIX_TRY(pool.begin());
  // Usage binds all three counts or three nulls, which is what usage_from_row expects when it
  // reads them back.
  PAVONIX_TRY(tx.execute(kInsertMessage,
                         {id, conversation_id, message.role, message.content, tool_calls_json,
                          message.tool_call_id, details.reasoning, details.reasoning_ms,
                          usage ? std::optional(usage->prompt_tokens) : std::nullopt,
                          usage ? std::optional(usage->completion_tokens) : std::nullopt,
                          usage ? std::optional(usage->total_tokens) : std::nullopt}));
  // Bumping updated_at in the same transaction keeps the message and the conversation's list
  // position in step.
  PAVONIX_TRY(tx.execute(kTouchConversation, {conversation_id}));
  return tx.commit();
}

Result<std::vector<MessageDto>> get_messages(Pool& pool, std::string_view conversation_id) {
  return pool.fetch_all<MessageDto>(kSelectMessages, {conversation_id}, stored_message_from_row);
}

Result<std::vector<ChatMessage>> load_conversation_messages(Pool& pool,
                                                            std::string_view conversation_id) {
  return to_chat_messages(PAVONIX_TRY(get_messages(pool, conversation_id)));
}

Result<std::vector<ChatMessage>> load_recent_conversation_messages(Pool& pool,
                                                                   std::string_view conversation_id,
                                                                   std::size_t limit) {
  auto newest_first = PAVONIX_TRY(pool.fetch_all<MessageDto>(
      kSelectRecentMessages, {conversation_id, static_cast<std::int64_t>(limit)},
      model_message_from_row));
  // The query returns newest first so LIMIT keeps the latest. With messages 1 to 10 and limit 3 it
  // reads 10, 9, 8, reversed to 8, 9, 10.
  std::reverse(newest_first.begin(), newest_first.end());
  return to_chat_messages(std::move(newest_first));
}

Result<std::vector<ConversationSummary>> list_conversations(Pool& pool) {
  // A default ConversationPage is passed for the complete list.
  return list_conversations(pool, ConversationPage{});
}

}  // namespace pavonix::storage
