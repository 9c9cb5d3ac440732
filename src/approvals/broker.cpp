/*
 * Keeps the tool calls that wait for the user's answer, and the tools allowed per conversation, in
 * one table guarded by a single mutex. A turn calls ask, which lists a Waiting entry, runs the
 * announcement and then blocks on the shared condition variable. Another thread's answer fills in
 * that entry's decision and wakes all waiters, and each waiter checks only its own id. Copies of
 * the broker hold the same table through a shared_ptr, so an answer given through any copy reaches
 * the turn that asked.
 */
#include "approvals/broker.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pavonix::approvals {

std::optional<Decision> decision_from_text(std::string_view text) {
  // Only these exact, case-sensitive words match; "Once" or " once" gives nullopt.
  if (text == "once") return Decision::once;
  if (text == "conversation") return Decision::conversation;
  if (text == "always") return Decision::always;
  if (text == "deny") return Decision::deny;
  return std::nullopt;
}

ApprovalBroker::ApprovalBroker() : table_(std::make_shared<Table>()) {}

Result<Decision> ApprovalBroker::ask(std::string_view task_id,
                                     const records::ToolApprovalRequest& request,
                                     std::stop_token stop,
                                     const std::function<void()>& announce) const {
  const std::string& id = request.approval_id;
  {
    std::lock_guard lock(table_->mutex);
    // A repeated approval id replaces the earlier entry, including an answer not yet collected.
    // next_order grows with each ask so that pending_for can restore the order of asking.
    table_->waiting.insert_or_assign(
        id, Waiting{std::string(task_id), request, table_->next_order++, std::nullopt});
  }
  // Listed before it is announced, so an answer that comes at once finds it.
  announce();

  std::unique_lock lock(table_->mutex);
  auto answered = [&] {
    auto it = table_->waiting.find(id);
    return it != table_->waiting.end() && it->second.decision.has_value();
  };
  // The wait ends when the predicate holds, which it checks under the lock, or when a stop is
  // requested on `stop`; it then returns with the lock held.
  table_->changed.wait(lock, stop, answered);
  auto it = table_->waiting.find(id);
  std::optional<Decision> decision;
  // The entry is erased whether or not it was answered, so a stopped turn leaves nothing behind
  // and a later answer to it fails as not found.
  if (it != table_->waiting.end()) {
    decision = it->second.decision;
    table_->waiting.erase(it);
  }
  // With no decision, the wait must have ended through the stop token.
  if (!decision) return fail_cancelled();
  return *decision;
}

Result<void> ApprovalBroker::answer(std::string_view approval_id, Decision decision) const {
  {
    std::lock_guard lock(table_->mutex);
    auto it = table_->waiting.find(approval_id);
    // An entry that already has a decision refuses a second answer, so the first answer wins.
    if (it == table_->waiting.end() || it->second.decision) {
      return fail(fmt::format("No pending tool approval with id `{}`", approval_id),
                  ErrorKind::not_found);
    }
    it->second.decision = decision;
  }
  // The notification comes after the lock is released. notify_all is needed because every ask
  // waits on this one condition variable.
  table_->changed.notify_all();
  return {};
}

std::vector<records::ToolApprovalRequest> ApprovalBroker::pending_for(
    std::string_view task_id) const {
  std::vector<const Waiting*> found;
  std::lock_guard lock(table_->mutex);
  for (const auto& [id, waiting] : table_->waiting) {
    if (waiting.task_id == task_id && !waiting.decision) found.push_back(&waiting);
  }
  // The map iterates by approval id, so sorting by order restores the order of asking. The
  // pointers stay valid because the lock is held until the requests are copied.
  std::ranges::sort(found, {}, &Waiting::order);
  std::vector<records::ToolApprovalRequest> requests;
  requests.reserve(found.size());
  for (const Waiting* waiting : found) requests.push_back(waiting->request);
  return requests;
}

void ApprovalBroker::allow_for_conversation(std::string_view conversation_id,
                                            std::string_view tool_key) const {
  std::lock_guard lock(table_->mutex);
  // A pair that is already present is left as it is.
  table_->conversation_allowances.emplace(conversation_id, tool_key);
}

bool ApprovalBroker::allowed_for_conversation(std::string_view conversation_id,
                                              std::string_view tool_key) const {
  std::lock_guard lock(table_->mutex);
  return table_->conversation_allowances.contains(
      std::pair<std::string, std::string>(conversation_id, tool_key));
}

}  // namespace pavonix::approvals
