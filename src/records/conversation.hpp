// Stored conversations and messages as the interface receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/chat.hpp"

namespace pavonix::records {

struct MessageDto {
  std::string id;
  std::string role;
  std::optional<std::string> content;
  // The stored JSON text itself, not decoded.
  std::optional<std::string> tool_calls_json;
  std::optional<std::string> tool_call_id;
  std::string created_at;
  // An assistant message's reasoning, its time and token usage; absent when none came.
  AnswerDetails details{};
};

struct ConversationSummary {
  std::string id;
  // The title it shows: the user's own when renamed, else taken from its first user message;
  // nullopt before there is one.
  std::optional<std::string> title;
  std::string mode;
  std::string created_at;
  std::string updated_at;
  // Every stored message, tool ones included.
  std::int64_t message_count = 0;
  // The profile and model it was last sent with; nullopt before that (or after its profile was
  // deleted): the active profile and its model then.
  std::optional<std::string> profile_id{};
  std::optional<std::string> model{};
};

// One conversation as stored: `title` is the column itself, set only by a rename.
struct ConversationRecord {
  std::string id;
  std::optional<std::string> title;
  std::string mode;
  std::string created_at;
  std::string updated_at;
};

// A conversation with all its messages, oldest first: what an export holds.
struct ConversationArchive {
  ConversationRecord conversation;
  std::vector<MessageDto> messages;
};

// A message that matched a search.
struct SearchHit {
  std::string conversation_id;
  std::optional<std::string> title;  // the conversation's, as it shows
  std::string message_id;
  std::string role;
  // HTML-safe: the text around the match, escaped, matched words inside <mark>...</mark>.
  std::string snippet;
};

}  // namespace pavonix::records
