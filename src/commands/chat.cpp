#include "commands/chat.hpp"

#include "approvals/user_gate.hpp"
#include "commands/mcp_access.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "skills/engine.hpp"
#include "skills/learner.hpp"
#include "storage/conversation_edit.hpp"
#include "storage/conversation_mcp_repo.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/preferences_repo.hpp"
#include "storage/profile_repo.hpp"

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
  // The message is the conversation's last one already (regenerate, edit): answered, not stored.
  bool message_stored = false;
};

Result<void> answer_chat(Turn& turn, tools::CallGate* gate) {
  if (turn.message_stored) {
    return skills::answer_stored_chat_message(turn.db, turn.snapshot, *turn.channel,
                                              turn.conversation_id, turn.message, turn.stop, gate);
  }
  return skills::handle_chat_message(turn.db, turn.snapshot, *turn.channel, turn.conversation_id,
                                     turn.message, turn.stop, gate);
}

Result<void> run_chat(Turn& turn) {
  if (!turn.ask_before_tools) return answer_chat(turn, nullptr);
  approvals::UserGate gate(turn.db, turn.approvals, turn.task_id, turn.conversation_id,
                           *turn.channel);
  return answer_chat(turn, &gate);
}

Result<void> run_teach(Turn& turn) {
  if (turn.message_stored) {
    return skills::answer_stored_teach_message(turn.db, turn.snapshot.client, turn.registry,
                                               turn.conversation_id, *turn.channel, turn.stop,
                                               turn.snapshot.mcp.get());
  }
  return skills::handle_teach_message(turn.db, turn.snapshot.client, turn.registry,
                                      turn.conversation_id, turn.message, *turn.channel, turn.stop,
                                      turn.snapshot.mcp.get());
}

// Asking is on unless the user turned it off.
bool asks_before_tools(const OrderedJson& preferences) {
  auto value = preferences.find("askBeforeTools");
  return value == preferences.end() || !value->is_boolean() || value->get<bool>();
}

void run_turn(Turn& turn) {
  // Only the exact text "teach" selects the learner.
  auto outcome = turn.mode == "teach" ? run_teach(turn) : run_chat(turn);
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

// What chat_send was asked: a new message, or a stored user message answered again
// (`regenerate`: the last one; `editMessageId`: that one, with `message` as its new text).
struct ChatRequest {
  std::string message;
  std::optional<std::string> conversation_id;
  std::optional<std::string> mode;
  bool regenerate = false;
  std::optional<std::string> edit_message_id;
  // The MCP servers to attach to the conversation from this turn on (the page's choice for a
  // conversation that does not exist yet).
  std::optional<std::vector<std::string>> mcp_servers;
  // The profile and model to answer with; each absent: what the conversation used last.
  std::optional<std::string> profile_id;
  std::optional<std::string> model;
  std::shared_ptr<ai::EventChannel> channel;

  bool answers_again() const { return regenerate || edit_message_id.has_value(); }
};

Result<ChatRequest> read_chat_request(const AppState& state, const CommandArgs& args) {
  ChatRequest request;
  request.regenerate = PAVONIX_TRY(args.optional_boolean("regenerate")).value_or(false);
  request.edit_message_id = PAVONIX_TRY(args.optional_string("editMessageId"));
  if (request.regenerate && request.edit_message_id) {
    return fail("Use either `regenerate` or `editMessageId`, not both",
                ErrorKind::invalid_argument);
  }
  // Regenerate answers the stored message; a message given with it is ignored.
  if (!request.regenerate) request.message = PAVONIX_TRY(args.string("message"));
  request.conversation_id = PAVONIX_TRY(args.optional_string("conversationId"));
  if (!request.conversation_id && request.answers_again()) {
    return fail(request.regenerate ? "`regenerate` needs a `conversationId`"
                                   : "`editMessageId` needs a `conversationId`",
                ErrorKind::invalid_argument);
  }
  request.mode = PAVONIX_TRY(args.optional_string("mode"));
  if (PAVONIX_TRY(args.optional_value("mcpServers"))) {
    request.mcp_servers = PAVONIX_TRY(read_mcp_server_names(state, args, "mcpServers"));
  }
  request.profile_id = PAVONIX_TRY(args.optional_string("profileId"));
  request.model = PAVONIX_TRY(args.optional_string("model"));
  // A blank model is no choice: the profile's own answers.
  if (request.model && platform::trim_whitespace(*request.model).empty()) request.model.reset();
  request.channel = PAVONIX_TRY(args.channel("onEvent"));
  return request;
}

// The profile and model a turn answers with, and the client for them.
struct ModelChoice {
  std::string profile_id;
  std::string model;
  std::shared_ptr<const ai::AiClient> client;
};

// The profile named by the request, else the one the conversation used last (unless it was
// deleted), else the active one; the model named by the request, else the conversation's when
// neither is named, else the profile's own. Taken from the profiles of this moment: an
// edit or a deletion later does not reach the turn.
Result<ModelChoice> choose_model(AppState& state, std::string_view conversation_id,
                                 const ChatRequest& request) {
  const auto profiles = state.profiles->current();
  const auto stored = PAVONIX_TRY(storage::load_conversation_choice(*state.db, conversation_id));
  const ai::ProfileClients::Entry* entry = nullptr;
  if (request.profile_id) {
    entry = profiles->find(*request.profile_id);
    if (entry == nullptr) return std::unexpected(storage::no_profile_error(*request.profile_id));
  } else if (stored.profile_id) {
    entry = profiles->find(*stored.profile_id);
  }
  if (entry == nullptr) entry = &profiles->active();
  std::string model = entry->profile.model;
  if (request.model) {
    model = *request.model;
  } else if (!request.profile_id && stored.profile_id == entry->profile.id && stored.model) {
    model = *stored.model;
  }
  auto client = ai::ProfileClients::client_for(*entry, model);
  return ModelChoice{entry->profile.id, std::move(model), std::move(client)};
}

// The stored user message that a regenerate or an edit answers again; after an edit its
// content is the new text.
Result<storage::AnswerTarget> find_answer_target(storage::Pool& db,
                                                 std::string_view conversation_id,
                                                 const ChatRequest& request) {
  if (!request.edit_message_id) return storage::find_last_user_message(db, conversation_id);
  auto target =
      PAVONIX_TRY(storage::find_user_message(db, conversation_id, *request.edit_message_id));
  target.content = request.message;
  return target;
}

// Enters the turn's task, then drops everything after `target` (giving it its new text after an
// edit). The task goes in first, under the check that no other turn of the conversation runs,
// so a second regenerate or edit at the same moment is refused before it changes anything.
Result<void> start_answering_again(AppState& state, scheduler::TaskEntry entry,
                                   const storage::AnswerTarget& target, bool edited) {
  const std::string task_id = entry.id;
  const std::string conversation_id = entry.conversation_id.value_or("");
  if (!state.task_manager.register_task_if_idle(std::move(entry))) {
    return fail("A turn of this conversation is running; stop it first", ErrorKind::conflict);
  }
  std::optional<std::string_view> new_content;
  if (edited) new_content = target.content;
  auto rewound =
      storage::rewind_to_user_message(*state.db, conversation_id, target.message_id, new_content);
  if (!rewound) state.task_manager.withdraw_task(task_id);
  return rewound;
}

}  // namespace

Result<OrderedJson> chat_send(AppState& state, const CommandArgs& args) {
  auto request = PAVONIX_TRY(read_chat_request(state, args));
  std::string id =
      request.conversation_id ? std::move(*request.conversation_id) : platform::new_uuid_v4();
  std::optional<storage::AnswerTarget> target;
  if (request.answers_again()) {
    target = PAVONIX_TRY(find_answer_target(*state.db, id, request));
    request.message = target->content;
  }
  // A message answered again is answered as its conversation was held, whatever `mode` says.
  std::string mode = target ? target->mode : request.mode.value_or("chat");
  std::string task_id = platform::new_uuid_v4();
  std::string kind = mode == "teach" ? "teach" : "chat";
  auto choice = PAVONIX_TRY(choose_model(state, id, request));
  // The turn asks and confines shell commands as the preferences say when it starts.
  auto preferences = PAVONIX_TRY(storage::load_preferences(*state.db, storage::app_preferences()));
  auto snapshot = skills::take_snapshot(state, choice.client);
  snapshot.policy = std::make_shared<const sandbox::SandboxPolicy>(
      sandbox::with_shell_preferences(*snapshot.policy, preferences));
  // Registered before the answer, so the task can be listed and cancelled as soon as its id is
  // known.
  std::stop_source cancel;
  std::stop_token stop = cancel.get_token();
  scheduler::TaskEntry entry{
      task_id,
      std::string(platform::utf8_prefix(request.message, kDescriptionCharacters)),
      kind,
      "running",
      std::move(cancel),
      scheduler::current_time_text(),
      id};
  if (request.mcp_servers) {
    PAVONIX_TRY(storage::ensure_conversation(*state.db, id, mode));
    PAVONIX_TRY(storage::attach_mcp_servers(*state.db, id, *request.mcp_servers));
  }
  if (target) {
    PAVONIX_TRY(start_answering_again(state, std::move(entry), *target,
                                      request.edit_message_id.has_value()));
  } else {
    state.task_manager.register_task(std::move(entry));
  }
  // Remembered before the turn starts, so the next message of the conversation takes it too.
  if (auto remembered = storage::remember_conversation_choice(*state.db, id, kind,
                                                              choice.profile_id, choice.model);
      !remembered) {
    state.task_manager.withdraw_task(task_id);
    return std::unexpected(std::move(remembered).error());
  }
  auto turn = std::make_shared<Turn>(
      Turn{task_id, std::move(mode), id, std::move(request.message), state.db, std::move(snapshot),
           state.registry, state.task_manager, state.approvals, asks_before_tools(preferences),
           std::move(stop), std::move(request.channel), target.has_value()});
  platform::spawn_detached([turn] { run_turn(*turn); });

  OrderedJson response = OrderedJson::object();
  response["conversationId"] = std::move(id);
  response["taskId"] = std::move(task_id);
  return response;
}

}  // namespace pavonix::commands
