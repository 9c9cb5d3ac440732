#include "commands/chat.hpp"

#include "approvals/user_gate.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "skills/engine.hpp"
#include "skills/learner.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/preferences_repo.hpp"

namespace pavonix::commands {

namespace {

// The task list shows this much of the message.
constexpr std::size_t kDescriptionCharacters = 80;

// Everything a turn owns; nothing of the command's caller.
struct Turn {
  std::string task_id;
  std::string mode;
  std::string conversation_id;
  std::string message;
  storage::DbPool db;
  skills::TurnSnapshot snapshot;
  SharedRegistry registry;  // where a taught skill goes
  scheduler::TaskManager tasks;
  approvals::ApprovalBroker approvals;
  bool ask_before_tools = true;
  std::stop_token stop;  // triggered by task_cancel
  std::shared_ptr<ai::EventChannel> channel;
};

Result<void> run_chat(Turn& turn) {
  if (!turn.ask_before_tools) {
    return skills::handle_chat_message(turn.db, turn.snapshot, *turn.channel, turn.conversation_id,
                                       turn.message, turn.stop);
  }
  approvals::UserGate gate(turn.db, turn.approvals, turn.task_id, turn.conversation_id,
                           *turn.channel);
  return skills::handle_chat_message(turn.db, turn.snapshot, *turn.channel, turn.conversation_id,
                                     turn.message, turn.stop, &gate);
}

// Asking is on unless the user turned it off.
bool asks_before_tools(const OrderedJson& preferences) {
  auto value = preferences.find("askBeforeTools");
  return value == preferences.end() || !value->is_boolean() || value->get<bool>();
}

void run_turn(Turn& turn) {
  // Only the exact text "teach" selects the learner.
  auto outcome = turn.mode == "teach"
                     ? skills::handle_teach_message(turn.db, turn.snapshot.client, turn.registry,
                                                    turn.conversation_id, turn.message,
                                                    *turn.channel, turn.stop)
                     : run_chat(turn);
  // Finished before the closing events, so whoever sees them finds the final status.
  if (outcome) {
    turn.tasks.finish_task(turn.task_id, "done");
  } else if (is_cancelled(outcome.error())) {
    turn.tasks.finish_task(turn.task_id, "cancelled");
    ai::send_event(*turn.channel, ai::event::Cancelled{});
  } else {
    turn.tasks.finish_task(turn.task_id, "failed");
    ai::send_event(*turn.channel, ai::event::Error{outcome.error().message});
  }
  ai::send_event(*turn.channel, ai::event::Done{});
}

}  // namespace

Result<OrderedJson> chat_send(AppState& state, const CommandArgs& args) {
  auto message = PAVONIX_TRY(args.string("message"));
  auto conversation_id = PAVONIX_TRY(args.optional_string("conversationId"));
  auto mode = PAVONIX_TRY(args.optional_string("mode"));
  auto channel = PAVONIX_TRY(args.channel("onEvent"));

  std::string id = conversation_id ? std::move(*conversation_id) : platform::new_uuid_v4();
  std::string task_id = platform::new_uuid_v4();
  std::string kind = mode == "teach" ? "teach" : "chat";
  // The turn asks and confines shell commands as the preferences say when it starts.
  auto preferences = PAVONIX_TRY(storage::load_preferences(*state.db, storage::app_preferences()));
  auto snapshot = skills::take_snapshot(state);
  snapshot.policy = std::make_shared<const sandbox::SandboxPolicy>(
      sandbox::with_shell_preferences(*snapshot.policy, preferences));
  // Registered before the answer, so the task can be listed and cancelled as soon as its id is
  // known.
  std::stop_source cancel;
  std::stop_token stop = cancel.get_token();
  state.task_manager.register_task(scheduler::TaskEntry{
      task_id, std::string(platform::utf8_prefix(message, kDescriptionCharacters)), kind, "running",
      std::move(cancel), scheduler::current_time_text(), id});
  auto turn = std::make_shared<Turn>(
      Turn{task_id, mode.value_or("chat"), id, std::move(message), state.db, std::move(snapshot),
           state.registry, state.task_manager, state.approvals, asks_before_tools(preferences),
           std::move(stop), std::move(channel)});
  platform::spawn_detached([turn] { run_turn(*turn); });

  OrderedJson response = OrderedJson::object();
  response["conversationId"] = std::move(id);
  response["taskId"] = std::move(task_id);
  return response;
}

}  // namespace pavonix::commands
