#include "skills/engine.hpp"

#include <fmt/format.h>

#include "ai/conversation.hpp"
#include "ai/tool_defs.hpp"
#include "skills/mcp_tools.hpp"
#include "skills/router.hpp"
#include "skills/skill_file_tools.hpp"
#include "storage/conversation_mcp_repo.hpp"
#include "storage/conversation_repo.hpp"
#include "tools/executor.hpp"

namespace pavonix::skills {

namespace {

std::vector<std::string> names_of(const std::vector<Skill>& skills) {
  std::vector<std::string> names;
  names.reserve(skills.size());
  for (const auto& skill : skills) names.push_back(skill.name);
  return names;
}

// A call the policy refuses, or the user denies, answers with the reason and the turn goes on.
Result<std::string> run_tool_call(const records::ToolCall& call,
                                  const sandbox::SandboxPolicy& policy,
                                  const tools::SkillToolMap& map, tools::CallGate* gate,
                                  mcp::McpHub* hub, std::stop_token stop) {
  if (stop.stop_requested()) return fail_cancelled();
  auto prepared = PAVONIX_TRY(tools::prepare_tool_call(call, policy, map));
  // Where an HTTP call would go is known before the user is asked, and is where it goes.
  PAVONIX_TRY(tools::check_destination(prepared, stop));
  if (gate != nullptr && !PAVONIX_TRY(gate->permit(call, prepared, stop))) {
    return fail("The user denied this tool call");
  }
  return tools::run_prepared_call(prepared, policy, std::move(stop), hub);
}

// Runs each call of an answer in order, reporting, remembering and storing its result. After a
// stop the call under way and every later one answer "Error: Cancelled by the user", so the
// stored answer never lacks a result (the service refuses a call without one).
Result<void> run_tool_calls(const storage::DbPool& db, std::string_view conversation_id,
                            const std::vector<records::ToolCall>& calls,
                            const sandbox::SandboxPolicy& policy, const tools::SkillToolMap& map,
                            tools::CallGate* gate, mcp::McpHub* hub,
                            ai::ConversationContext& context, ai::EventChannel& channel,
                            std::stop_token stop) {
  for (const auto& call : calls) {
    auto outcome = run_tool_call(call, policy, map, gate, hub, stop);
    std::string result = outcome ? std::move(*outcome) : "Error: " + outcome.error().message;
    ai::send_event(channel, ai::event::ToolResult{call.id, result});
    context.add_tool_result(call.id, result);
    PAVONIX_TRY(storage::save_message(
        *db, conversation_id,
        records::ChatMessage{"tool", std::move(result), std::nullopt, call.id}));
  }
  return {};
}

// A stored user message as the model is given it: without the `/name` that called a skill.
std::optional<std::string> without_skill_call(const SkillRegistry& registry,
                                              const records::ChatMessage& message) {
  if (!message.content) return message.content;
  const auto call = find_called_skill(registry, *message.content);
  return call ? std::string(call->message) : message.content;
}

// Whether the turn stores its user message or answers the one stored last already (a message
// answered again after its answer was dropped).
enum class UserMessage { to_store, stored };

Result<void> answer_message(const storage::DbPool& db, const TurnSnapshot& snapshot,
                            ai::EventChannel& channel, std::string_view conversation_id,
                            std::string_view message, UserMessage user, std::stop_token stop,
                            tools::CallGate* gate) {
  PAVONIX_TRY(storage::ensure_conversation(*db, conversation_id, "chat"));
  // Only what the context can send: the last messages up to the user's (a stored one is the last
  // of them). The model sees the same messages as after loading everything and trimming;
  // trimming also drops a round that this window cuts into.
  const std::size_t window = user == UserMessage::stored ? kContextMessages : kContextMessages - 1;
  auto history =
      PAVONIX_TRY(storage::load_recent_conversation_messages(*db, conversation_id, window));

  const ai::AiClient& model = *snapshot.client;
  // A message that calls a skill by name takes that skill without asking the router.
  const auto call = find_called_skill(*snapshot.registry, message);
  const std::string_view model_message = call ? call->message : message;
  std::vector<Skill> chosen;
  if (call) {
    chosen.push_back(call->skill);
  } else {
    chosen = PAVONIX_TRY(route_message(model, *snapshot.registry, message, stop));
  }
  if (!chosen.empty()) ai::send_event(channel, ai::event::SkillsMatched{names_of(chosen)});
  auto attached = PAVONIX_TRY(storage::attached_mcp_servers(*db, conversation_id));
  auto mcp_tools =
      PAVONIX_TRY(offer_mcp_tools(snapshot.mcp.get(), std::move(chosen), attached, stop));
  for (std::string& notice : mcp_tools.notices) {
    ai::send_event(channel, ai::event::Notice{std::move(notice)});
  }
  chosen = offer_skill_file_tools(std::move(mcp_tools.skills));

  std::string system_prompt = ai::build_system_prompt(chosen, ai::default_chat_base_prompt());
  auto tool_defs = ai::skills_to_tool_defs(chosen, mcp_tools.servers);
  ai::ConversationContext context(std::move(system_prompt), kContextMessages);
  for (auto& stored : history) {
    // An answer that was reasoning alone has nothing to tell the model.
    const bool empty_answer =
        stored.role == "assistant" && !stored.tool_calls && stored.content.value_or("").empty();
    if (stored.role == "system" || empty_answer) continue;
    if (stored.role == "user") stored.content = without_skill_call(*snapshot.registry, stored);
    context.messages.push_back(std::move(stored));
  }
  if (user == UserMessage::stored) {
    context.trim();
  } else {
    context.add_user_message(std::string(model_message));
    PAVONIX_TRY(storage::save_message(*db, conversation_id,
                                      records::ChatMessage::user(std::string(message))));
  }

  auto tool_map = tools::build_skill_tool_map(chosen, mcp_tools.servers);
  std::optional<std::vector<records::ToolDef>> offered;
  if (!tool_defs.empty()) offered = std::move(tool_defs);

  for (int round = 0; round < kMaxToolRounds; ++round) {
    if (stop.stop_requested()) return fail_cancelled();
    auto answer =
        PAVONIX_TRY(model.chat_completion_stream(context.messages, offered, channel, stop));
    // An answer with reasoning alone is kept too: the user saw it.
    const bool shown = !answer.text.empty() || answer.details.reasoning;
    if (answer.cancelled) {
      // The conversation keeps what the user saw of the answer; its unfinished calls never ran.
      if (shown) {
        PAVONIX_TRY(storage::save_message(*db, conversation_id,
                                          records::ChatMessage::assistant(std::move(answer.text)),
                                          answer.details));
      }
      return fail_cancelled();
    }
    if (answer.tool_calls.empty()) {
      if (shown) {
        if (!answer.text.empty()) context.add_assistant_message(answer.text);
        PAVONIX_TRY(storage::save_message(*db, conversation_id,
                                          records::ChatMessage::assistant(std::move(answer.text)),
                                          answer.details));
      }
      return {};
    }
    std::optional<std::string> text;
    if (!answer.text.empty()) text = std::move(answer.text);
    context.add_assistant_tool_calls(text, answer.tool_calls, answer.details.reasoning);
    PAVONIX_TRY(storage::save_message(
        *db, conversation_id,
        records::ChatMessage{"assistant", text, answer.tool_calls, std::nullopt}, answer.details));
    PAVONIX_TRY(run_tool_calls(db, conversation_id, answer.tool_calls, *snapshot.policy, tool_map,
                               gate, snapshot.mcp.get(), context, channel, stop));
  }
  return fail(
      fmt::format("Stopped after {} tool-call rounds without a final answer", kMaxToolRounds));
}

}  // namespace

TurnSnapshot take_snapshot(const AppState& state, std::shared_ptr<const ai::AiClient> client) {
  return TurnSnapshot{std::move(client), state.registry->current(), state.sandbox->current(),
                      state.mcp};
}

Result<void> handle_chat_message(const storage::DbPool& db, const TurnSnapshot& snapshot,
                                 ai::EventChannel& channel, std::string_view conversation_id,
                                 std::string_view message, std::stop_token stop,
                                 tools::CallGate* gate) {
  return answer_message(db, snapshot, channel, conversation_id, message, UserMessage::to_store,
                        std::move(stop), gate);
}

Result<void> answer_stored_chat_message(const storage::DbPool& db, const TurnSnapshot& snapshot,
                                        ai::EventChannel& channel, std::string_view conversation_id,
                                        std::string_view message, std::stop_token stop,
                                        tools::CallGate* gate) {
  return answer_message(db, snapshot, channel, conversation_id, message, UserMessage::stored,
                        std::move(stop), gate);
}

}  // namespace pavonix::skills
