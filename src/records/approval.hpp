// A tool call waiting for the user's answer before it runs.
#pragma once

#include <optional>
#include <string>

namespace pavonix::records {

struct ToolApprovalRequest {
  std::string approval_id;  // made by Pavonix: a model's call ids may be empty or repeated
  std::string call_id;      // the model's id of the call
  std::string name;         // the name the tool was offered (and called) under
  // The skill the tool belongs to; none when the model called an operation by its own name.
  std::optional<std::string> skill;
  std::string tool_type;
  std::string arguments;  // compact JSON text, the skill tool's defaults merged in
  std::string target;     // one line: the command, the path, or the method and URL
  // An HTTP call to this machine or a private network (loopback, 10.0.0.0/8, ...).
  bool local = false;
};

}  // namespace pavonix::records
