// Taking a conversation back to one of its user messages, so that the message can be answered
// again: after "regenerate" (the last user message) or after the user edited a message. Messages
// are ordered by (created_at, rowid); "after" a message means later in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// A stored user message to answer again, with the mode of its conversation.
struct AnswerTarget {
  std::string message_id;
  std::string content;
  std::string mode;
};

// The conversation's last user message; refused (not found) when there is none.
Result<AnswerTarget> find_last_user_message(Pool& pool, std::string_view conversation_id);
// The user message `message_id` of the conversation; refused (not found) when the id names no
// message, a message of another role or one of another conversation.
Result<AnswerTarget> find_user_message(Pool& pool, std::string_view conversation_id,
                                       std::string_view message_id);

// In one transaction: gives the user message `message_id` the text `new_content` when one is
// given, deletes every message of the conversation after it and marks the conversation updated.
// Refused as find_user_message refuses when the message is no longer there.
Result<void> rewind_to_user_message(Pool& pool, std::string_view conversation_id,
                                    std::string_view message_id,
                                    std::optional<std::string_view> new_content);

}  // namespace pavonix::storage
