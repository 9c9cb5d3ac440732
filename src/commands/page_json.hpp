// The JSON records the page receives and sends, with camel-case member names in a fixed order.
#pragma once

#include "platform/json_reader.hpp"
#include "platform/result.hpp"
#include "records/approval.hpp"
#include "records/conversation.hpp"
#include "records/profile.hpp"
#include "records/settings.hpp"
#include "records/skill.hpp"
#include "records/task.hpp"
#include "storage/profile_repo.hpp"
#include "storage/tool_permission_repo.hpp"

namespace pavonix::commands {

using platform::OrderedJson;

// "id", "name", "description", "version", "systemPrompt", "tools", "parameters", "tags",
// "createdAt", "updatedAt", "license", "compatibility", "metadata", "allowedTools" (null when
// unset), "hasFiles"; each tool in its stored form.
OrderedJson to_json(const records::Skill& skill);
// A skill from a folder: the skill's members (name = the folder's name and empty texts when it
// does not read), then "source": "folder", "path", "error" (null when it reads), "warnings".
OrderedJson to_json(const records::FolderSkill& found);
// "id", "role", "content", "toolCallsJson", "toolCallId", "createdAt", "reasoning",
// "reasoningMs", "usage" (the last three null when the message has none)
OrderedJson to_json(const records::MessageDto& message);
// {"promptTokens", "completionTokens", "totalTokens"}.
OrderedJson to_json(const records::TokenUsage& usage);
// "id", "title", "mode", "createdAt", "updatedAt", "messageCount", "profileId", "model" (the
// last two null until it was sent with a choice)
OrderedJson to_json(const records::ConversationSummary& summary);
// "conversationId", "title", "messageId", "role", "snippet"
OrderedJson to_json(const records::SearchHit& hit);
// "apiBase", "apiKey", "model"
OrderedJson to_json(const records::AppSettings& settings);
// "id", "description", "kind", "status", "createdAt", "conversationId" (null when none),
// "pendingApprovals" (empty: the task list fills it in)
OrderedJson to_json(const records::TaskInfo& info);
// "approvalId", "id", "name", "skill" (null when none), "toolType", "arguments", "target",
// "local" and for an MCP tool "mcp": {"server", "tool"}: the data of the toolApprovalRequest event
OrderedJson to_json(const records::ToolApprovalRequest& request);
// "skillId", "toolName", "createdAt"
OrderedJson to_json(const storage::ToolPermission& permission);

// All three members required as strings; others are ignored; nothing is trimmed or checked.
Result<records::AppSettings> read_app_settings(const platform::JsonValue& value);

// ---- provider profiles ----

// "id", "name", "apiBase", "model", "headers" ([{"name", "value", "secret"}], the value null for
// secret ones), "hasKey", "active": never a key or a secret value.
OrderedJson to_json(const records::Profile& profile);
// {"name"?, "apiBase"?, "model"?, "apiKey"?, "headers"?: [{"name", "value"?}]}: every member
// may be left out (create_profile says which it needs).
Result<storage::ProfileInput> read_profile_input(const platform::JsonValue& value);

// Each item's record, in order, as one array: the answer of the listings.
template <class Items>
OrderedJson json_array(const Items& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace pavonix::commands
