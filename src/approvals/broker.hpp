// Tool calls waiting for the user's answer, and the tools the user allowed for the rest of a
// conversation. Answers come from any transport's thread (tool_approve); the turn that asked
// waits on its own thread until one comes or the turn is stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "records/approval.hpp"

namespace pavonix::approvals {

enum class Decision { once, conversation, always, deny };

// "once", "conversation", "always" or "deny"; nullopt for anything else.
std::optional<Decision> decision_from_text(std::string_view text);

// Copies share one table.
class ApprovalBroker {
 public:
  ApprovalBroker();

  // Lists the request under the task, calls `announce` (which tells the user), then waits for
  // the answer. A stop on `stop` ends the wait with ErrorKind::cancelled. The request leaves
  // the list either way.
  Result<Decision> ask(std::string_view task_id, const records::ToolApprovalRequest& request,
                       std::stop_token stop, const std::function<void()>& announce) const;

  // Hands the answer to the turn waiting on that id. An id nobody waits on (unknown, answered
  // already, or its turn stopped) fails as not found, naming the id.
  Result<void> answer(std::string_view approval_id, Decision decision) const;

  // The requests of the task still waiting, in the order they were asked.
  std::vector<records::ToolApprovalRequest> pending_for(std::string_view task_id) const;

  // A tool the user allowed for the rest of the conversation (for as long as Pavonix runs).
  void allow_for_conversation(std::string_view conversation_id, std::string_view tool_key) const;
  bool allowed_for_conversation(std::string_view conversation_id, std::string_view tool_key) const;

 private:
  struct Waiting {
    std::string task_id;
    records::ToolApprovalRequest request;
    std::uint64_t order = 0;
    std::optional<Decision> decision;
  };
  struct Table {
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    std::map<std::string, Waiting, std::less<>> waiting;  // by approval id
    std::set<std::pair<std::string, std::string>, std::less<>> conversation_allowances;
    std::uint64_t next_order = 0;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace pavonix::approvals
