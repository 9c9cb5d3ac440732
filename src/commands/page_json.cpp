/*
 * Converts records into the ordered JSON objects the page receives, and reads the page's settings
 * and profile input back. Each `to_json` sets its keys in a fixed order, mostly with null for
 * absent values. The `mcp` key of an approval request and the `ownedBy` style of omission are
 * exceptions handled per record. The folder-skill record is built on the skill record, and the
 * profile record hides the key and secret header values. The readers fail on the first missing or
 * mistyped required member.
 */
#include "commands/page_json.hpp"

#include <filesystem>

#include "storage/skill_json.hpp"

namespace pavonix::commands {

namespace {

// Absent text becomes null, not an empty string.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const records::Skill& skill) {
  OrderedJson tools = OrderedJson::array();
  for (const auto& tool : skill.tools) tools.push_back(storage::to_json(tool));
  OrderedJson out = OrderedJson::object();
  out["id"] = skill.id;
  out["name"] = skill.name;
  out["description"] = skill.description;
  out["version"] = skill.version;
  out["systemPrompt"] = skill.system_prompt;
  out["tools"] = std::move(tools);
  // `parameters` becomes null when the skill has none.
  out["parameters"] = skill.parameters ? OrderedJson(*skill.parameters) : OrderedJson(nullptr);
  out["tags"] = skill.tags;
  out["createdAt"] = skill.created_at;
  out["updatedAt"] = skill.updated_at;
  out["license"] = optional_text(skill.license);
  out["compatibility"] = optional_text(skill.compatibility);
  // An empty metadata map is sent as null rather than `{}`, so the page sees no difference between
  // empty and unset metadata.
  out["metadata"] = skill.metadata.empty() ? OrderedJson(nullptr) : OrderedJson(skill.metadata);
  out["allowedTools"] = optional_text(skill.allowed_tools);
  out["hasFiles"] = skill.has_files;
  return out;
}

OrderedJson to_json(const records::FolderSkill& found) {
  records::Skill shown;
  // When the folder's skill did not read, a blank skill carries only the id and the last path
  // component as its name. For example, "/opt/skills/pdf" gives "pdf", while a path ending in '/'
  // has an empty filename and so gives an empty name.
  if (found.skill) {
    shown = *found.skill;
  } else {
    shown.id = found.id;
    shown.name = std::filesystem::path(found.path).filename().string();
  }
  OrderedJson out = to_json(shown);
  out["source"] = "folder";
  out["path"] = found.path;
  // `error` is filled only when there is no skill; a skill that did read shows null even if
  // `found.error` holds text.
  out["error"] = found.skill ? OrderedJson(nullptr) : OrderedJson(found.error);
  out["warnings"] = found.warnings;
  return out;
}

OrderedJson to_json(const records::MessageDto& message) {
  OrderedJson out = OrderedJson::object();
  out["id"] = message.id;
  out["role"] = message.role;
  out["content"] = optional_text(message.content);
  out["toolCallsJson"] = optional_text(message.tool_calls_json);
  out["toolCallId"] = optional_text(message.tool_call_id);
  out["createdAt"] = message.created_at;
  const auto& details = message.details;
  out["reasoning"] = optional_text(details.reasoning);
  out["reasoningMs"] = details.reasoning_ms ? OrderedJson(*details.reasoning_ms) : nullptr;
  // Usage is nested through the `TokenUsage` overload.
  out["usage"] = details.usage ? to_json(*details.usage) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const records::TokenUsage& usage) {
  OrderedJson out = OrderedJson::object();
  out["promptTokens"] = usage.prompt_tokens;
  out["completionTokens"] = usage.completion_tokens;
  out["totalTokens"] = usage.total_tokens;
  return out;
}

OrderedJson to_json(const records::ConversationSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["id"] = summary.id;
  out["title"] = optional_text(summary.title);
  out["mode"] = summary.mode;
  out["createdAt"] = summary.created_at;
  out["updatedAt"] = summary.updated_at;
  out["messageCount"] = summary.message_count;
  out["profileId"] = optional_text(summary.profile_id);
  out["model"] = optional_text(summary.model);
  return out;
}

OrderedJson to_json(const records::SearchHit& hit) {
  OrderedJson out = OrderedJson::object();
  out["conversationId"] = hit.conversation_id;
  out["title"] = optional_text(hit.title);
  out["messageId"] = hit.message_id;
  out["role"] = hit.role;
  out["snippet"] = hit.snippet;
  return out;
}

OrderedJson to_json(const records::AppSettings& settings) {
  OrderedJson out = OrderedJson::object();
  out["apiBase"] = settings.api_base;
  out["apiKey"] = settings.api_key;
  out["model"] = settings.model;
  return out;
}

OrderedJson to_json(const records::TaskInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["id"] = info.id;
  out["description"] = info.description;
  out["kind"] = info.kind;
  out["status"] = info.status;
  out["createdAt"] = info.created_at;
  out["conversationId"] = info.conversation_id ? OrderedJson(*info.conversation_id) : nullptr;
  // Always an empty array here; nothing in this conversion fills it.
  out["pendingApprovals"] = OrderedJson::array();
  return out;
}

OrderedJson to_json(const records::ToolApprovalRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["approvalId"] = request.approval_id;
  out["id"] = request.call_id;
  out["name"] = request.name;
  out["skill"] = request.skill ? OrderedJson(*request.skill) : nullptr;
  out["toolType"] = request.tool_type;
  // The stored arguments are text. Text that does not parse, such as an empty string, becomes `{}`
  // instead of failing the whole record.
  auto arguments = platform::JsonDocument::parse(request.arguments);
  out["arguments"] = arguments ? OrderedJson(arguments->value()) : OrderedJson::object();
  out["target"] = request.target;
  out["local"] = request.local;
  // The `mcp` key appears only for MCP tools; for the others it is absent, not null.
  if (request.mcp) {
    out["mcp"] = OrderedJson{{"server", request.mcp->server}, {"tool", request.mcp->tool}};
  }
  return out;
}

OrderedJson to_json(const storage::ToolPermission& permission) {
  OrderedJson out = OrderedJson::object();
  out["skillId"] = permission.skill_id;
  out["toolName"] = permission.tool_name;
  out["createdAt"] = permission.created_at;
  return out;
}

Result<records::AppSettings> read_app_settings(const platform::JsonValue& value) {
  // The label names the expected record in the error when the value is not an object.
  auto obj = PAVONIX_TRY(value.object("struct AppSettings"));
  records::AppSettings settings;
  settings.api_base = PAVONIX_TRY(obj.required_string("apiBase"));
  settings.api_key = PAVONIX_TRY(obj.required_string("apiKey"));
  settings.model = PAVONIX_TRY(obj.required_string("model"));
  return settings;
}

}  // namespace pavonix::commands

namespace pavonix::commands {

// ---- provider profiles ----

OrderedJson to_json(const records::Profile& profile) {
  OrderedJson headers = OrderedJson::array();
  for (const auto& header : profile.headers) {
    // Whether a header is secret depends only on its name, as `storage::is_secret_header` judges
    // it; a secret value is sent as null.
    const bool secret = storage::is_secret_header(header.name);
    OrderedJson item = OrderedJson::object();
    item["name"] = header.name;
    item["value"] = secret ? OrderedJson(nullptr) : OrderedJson(header.value);
    item["secret"] = secret;
    headers.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["apiBase"] = profile.api_base;
  out["model"] = profile.model;
  out["headers"] = std::move(headers);
  // Only whether a key is set goes out, never the key itself.
  out["hasKey"] = !profile.api_key.empty();
  out["active"] = profile.active;
  return out;
}

namespace {

Result<storage::ProfileHeaderInput> read_header_input(const platform::JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct ProfileHeader"));
  storage::ProfileHeaderInput header;
  header.name = PAVONIX_TRY(obj.required_string("name"));
  // The header value may be left out; what an absent value means is decided by the storage
  // functions that take the input.
  header.value = PAVONIX_TRY(obj.optional_string("value"));
  return header;
}

}  // namespace

Result<storage::ProfileInput> read_profile_input(const platform::JsonValue& value) {
  auto obj = PAVONIX_TRY(value.object("struct Profile"));
  storage::ProfileInput input;
  input.name = PAVONIX_TRY(obj.optional_string("name"));
  input.api_base = PAVONIX_TRY(obj.optional_string("apiBase"));
  input.model = PAVONIX_TRY(obj.optional_string("model"));
  input.api_key = PAVONIX_TRY(obj.optional_string("apiKey"));
  // `input.headers` is assigned only when the member is present; `read_list` fails on the first
  // header that does not read.
  if (auto headers = PAVONIX_TRY(obj.optional("headers"))) {
    input.headers = PAVONIX_TRY(platform::read_list(*headers, read_header_input));
  }
  return input;
}

}  // namespace pavonix::commands
