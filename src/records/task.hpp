// A background task as the interface lists it.
#pragma once

#include <optional>
#include <string>

namespace pavonix::records {

struct TaskInfo {
  std::string id;
  std::string description;
  std::string kind;
  std::string status;
  std::string created_at;
  std::optional<std::string> conversation_id;  // the conversation a chat turn belongs to
};

}  // namespace pavonix::records
