// A background task as the interface lists it.
#pragma once

#include <string>

namespace pavonix::records {

struct TaskInfo {
  std::string id;
  std::string description;
  std::string kind;
  std::string status;
  std::string created_at;
};

}  // namespace pavonix::records
