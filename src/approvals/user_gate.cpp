/*
 * Decides whether a prepared tool call may run, asking the user through ApprovalBroker when no
 * earlier permission covers it. permit builds the call's key, checks the broker's conversation
 * allowances and then the stored permanent permissions, and only then lists a request and sends a
 * ToolApprovalRequest event as its announcement. A "conversation" answer, or an "always" answer
 * whose lasting permission is not stored, becomes a conversation allowance; a stored "always"
 * permission is found in storage on later calls. MCP tools are stored by server and tool, folder
 * skills by folder path and tool, and other skill tools by skill id and tool.
 */
#include "approvals/user_gate.hpp"

#include <spdlog/spdlog.h>

#include "platform/uuid.hpp"
#include "skillfiles/folder_skills.hpp"
#include "storage/tool_permission_repo.hpp"

namespace pavonix::approvals {

namespace {

records::ToolApprovalRequest request_for(const records::ToolCall& call,
                                         const tools::PreparedCall& prepared) {
  records::ToolApprovalRequest request;
  // Each request gets a fresh id, so entries in the broker's table never collide across asks.
  request.approval_id = platform::new_uuid_v4();
  request.call_id = call.id;
  request.name = call.function.name;
  if (prepared.owner) request.skill = prepared.owner->skill_name;
  request.tool_type = prepared.tool_type;
  // The arguments shown are the compact text of the prepared arguments, not the text the model
  // sent.
  request.arguments = platform::to_compact(prepared.arguments);
  request.target = tools::call_target(prepared);
  request.local = prepared.destination && prepared.destination->local;
  request.mcp = prepared.mcp;
  return request;
}

// A skill from a folder has no stored row: its tools are remembered by the folder's path.
std::optional<std::string> owner_folder(const tools::PreparedCall& prepared) {
  // Only an owner whose id is a folder-skill id and whose folder is known is stored by path; all
  // others are stored by skill id.
  if (!prepared.owner || !skillfiles::is_folder_skill_id(prepared.owner->skill_id) ||
      !prepared.skill_folder) {
    return std::nullopt;
  }
  return prepared.skill_folder->string();
}

Result<bool> always_allowed(storage::Pool& db, const tools::PreparedCall& prepared) {
  if (prepared.mcp) {
    return storage::is_mcp_tool_always_allowed(db, prepared.mcp->server, prepared.mcp->tool);
  }
  // A call with neither an MCP server nor an owner is never allowed by storage; only a
  // conversation allowance under its called name can let it through.
  if (!prepared.owner) return false;
  if (auto folder = owner_folder(prepared)) {
    return storage::is_folder_tool_always_allowed(db, *folder, prepared.owner->tool_name);
  }
  return storage::is_tool_always_allowed(db, prepared.owner->skill_id, prepared.owner->tool_name);
}

Result<void> allow_always(storage::Pool& db, const tools::PreparedCall& prepared) {
  if (prepared.mcp) {
    return storage::allow_mcp_tool_always(db, prepared.mcp->server, prepared.mcp->tool);
  }
  // remember calls this only when mcp or owner is set, and the owner dereference below relies on
  // that.
  if (auto folder = owner_folder(prepared)) {
    return storage::allow_folder_tool_always(db, *folder, prepared.owner->tool_name);
  }
  return storage::allow_tool_always(db, prepared.owner->skill_id, prepared.owner->tool_name);
}

}  // namespace

std::string tool_key(const tools::PreparedCall& prepared, std::string_view called_name) {
  // A newline cannot be part of an id nor of an offered name, so the parts never run into each
  // other and the three forms never meet.
  if (prepared.mcp) return "\nmcp\n" + prepared.mcp->server + "\n" + prepared.mcp->tool;
  if (prepared.owner) return prepared.owner->skill_id + "\n" + prepared.owner->tool_name;
  // For example, skill id "s1" with tool "run" gives "s1\nrun", MCP server "fs" with tool "read"
  // gives "\nmcp\nfs\nread", and an unowned call "x" gives "\nx".
  return "\n" + std::string(called_name);
}

UserGate::UserGate(storage::DbPool db, ApprovalBroker broker, std::string task_id,
                   std::string conversation_id, ai::EventChannel& channel)
    : db_(std::move(db)),
      broker_(std::move(broker)),
      task_id_(std::move(task_id)),
      conversation_id_(std::move(conversation_id)),
      channel_(channel) {}

Result<bool> UserGate::allowed_already(const tools::PreparedCall& prepared,
                                       const std::string& key) {
  // The conversation check comes first and needs no database. A storage failure in the next step
  // becomes the error of permit.
  if (broker_.allowed_for_conversation(conversation_id_, key)) return true;
  return always_allowed(*db_, prepared);
}

void UserGate::remember(Decision decision, const tools::PreparedCall& prepared,
                        const std::string& key) {
  // An "always" answer for a call with neither mcp nor owner cannot be stored, so it only becomes
  // a conversation allowance below.
  if (decision == Decision::always && (prepared.mcp || prepared.owner)) {
    auto stored = allow_always(*db_, prepared);
    if (stored) return;
    // The call still runs, as the user allowed; only the lasting part is lost.
    spdlog::warn("Could not keep the permission for tool `{}`: {}",
                 prepared.mcp ? prepared.mcp->tool : prepared.owner->tool_name,
                 stored.error().message);
  }
  // This step is reached after an "always" answer only when storing failed or was impossible, so
  // the rest of the conversation still does not ask again. A stored "always" returned above and is
  // found in storage next time.
  if (decision == Decision::always || decision == Decision::conversation) {
    broker_.allow_for_conversation(conversation_id_, key);
  }
}

Result<bool> UserGate::permit(const records::ToolCall& call, const tools::PreparedCall& prepared,
                              std::stop_token stop) {
  const std::string key = tool_key(prepared, call.function.name);
  // A storage error ends permit with that error, and the user is not asked.
  if (PAVONIX_TRY(allowed_already(prepared, key))) return true;
  auto request = request_for(call, prepared);
  // The lambda runs inside ask after the request is listed. A stop comes back as a cancelled error
  // and leaves permit through PAVONIX_TRY.
  auto decision = PAVONIX_TRY(broker_.ask(task_id_, request, std::move(stop), [&] {
    ai::send_event(channel_, ai::event::ToolApprovalRequest{request});
  }));
  // A denial is not recorded anywhere, so the same tool is asked about again on its next call.
  if (decision == Decision::deny) return false;
  remember(decision, prepared, key);
  return true;
}

}  // namespace pavonix::approvals
