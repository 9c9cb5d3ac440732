// The `tool_permissions` table: the tools of stored skills the user chose to always allow.
// A tool is known by its skill's id and its own name in that skill.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

struct ToolPermission {
  std::string skill_id;
  std::string tool_name;
  std::string created_at;
};

// Storing one that is already stored keeps the first row; a skill id with no skill fails.
Result<void> allow_tool_always(Pool& pool, std::string_view skill_id, std::string_view tool_name);
Result<bool> is_tool_always_allowed(Pool& pool, std::string_view skill_id,
                                    std::string_view tool_name);
// The skill's permissions by tool name.
Result<std::vector<ToolPermission>> list_tool_permissions(Pool& pool, std::string_view skill_id);
// Revoking one that is not stored is not an error.
Result<void> revoke_tool_permission(Pool& pool, std::string_view skill_id,
                                    std::string_view tool_name);

}  // namespace pavonix::storage
