// Stored conversations and messages as the interface receives them.
#pragma once

#include <optional>
#include <string>

namespace pavonix::records {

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

}  // namespace pavonix::records
