// The gate of a turn that asks the user before a tool call runs, unless the tool is allowed
// already: always (stored), or for this conversation.
#pragma once

#include <string>

#include "ai/events.hpp"
#include "approvals/broker.hpp"
#include "storage/db.hpp"
#include "tools/executor.hpp"

namespace pavonix::approvals {

// What an allowance is kept under: an MCP tool by its server's name and its own, whichever skill
// or conversation offered it; a stored skill's tool by the skill's id and the tool's name; a
// call without an owner (only from a map built without one) by the called name.
std::string tool_key(const tools::PreparedCall& prepared, std::string_view called_name);

class UserGate final : public tools::CallGate {
 public:
  UserGate(storage::DbPool db, ApprovalBroker broker, std::string task_id,
           std::string conversation_id, ai::EventChannel& channel);

  // Sends `toolApprovalRequest` and waits for the answer. "always" for a call without an owner
  // (and not of an MCP tool) has nothing lasting to be kept under and allows the tool for the
  // conversation.
  Result<bool> permit(const records::ToolCall& call, const tools::PreparedCall& prepared,
                      std::stop_token stop) override;

 private:
  Result<bool> allowed_already(const tools::PreparedCall& prepared, const std::string& key);
  void remember(Decision decision, const tools::PreparedCall& prepared, const std::string& key);

  storage::DbPool db_;
  ApprovalBroker broker_;
  std::string task_id_;
  std::string conversation_id_;
  ai::EventChannel& channel_;
};

}  // namespace pavonix::approvals
