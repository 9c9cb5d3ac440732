// A tool call waiting for the user's answer before it runs.
#pragma once

#include <optional>
#include <string>

#include "records/skill.hpp"

namespace pavonix::records {

struct ToolApprovalRequest {
  std::string approval_id;  // made by Pavonix: a model's call ids may be empty or repeated
  std::string call_id;      // the model's id of the call
  std::string name;         // the name the tool was offered (and called) under
  // The skill that offered the tool. Every call a turn runs was offered by one; the member
  // stays optional for the page, which shows no lasting choice without it.
  std::optional<std::string> skill;
  std::string tool_type;
  std::string arguments;  // compact JSON text, the skill tool's defaults merged in
  std::string target;     // one line: the command, the path, or the method and URL
  // An HTTP call to this machine or a private network (loopback, 10.0.0.0/8, ...).
  bool local = false;
  // The MCP server and tool an "mcp" call goes to.
  std::optional<McpToolRef> mcp = std::nullopt;
};

}  // namespace pavonix::records
