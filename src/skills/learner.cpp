/*
 * Runs teach-mode turns. Both public entry points go through answer_teach_message, which builds a
 * fresh system prompt from teach_prompt, adds the stored conversation after it, and stores a new
 * user message when there is one. It then streams one answer with no tools offered and stores it.
 * extract_skill_json looks through the answer's fenced blocks for a skill definition, and
 * save_taught_skill parses and stores that definition, adds it to the shared registry and reports
 * the result as events.
 */
#include "skills/learner.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/build_target.hpp"
#include "platform/json_reader.hpp"
#include "platform/text.hpp"
#include "skills/mcp_tools.hpp"
#include "skills/prompts.hpp"
#include "storage/conversation_repo.hpp"
#include "storage/skill_json.hpp"
#include "storage/skill_repo.hpp"

namespace pavonix::skills {

namespace {

// Only a JSON object with "name", "tools" and either prompt key counts as a definition. Arrays,
// plain values and malformed text all give false, so the scan moves on to the next block.
bool is_skill_definition(std::string_view candidate) {
  auto doc = platform::JsonDocument::parse(candidate);
  if (!doc || !doc->value().is_object()) return false;
  const auto& obj = doc->value();
  return obj.contains("name") && obj.contains("tools") &&
         (obj.contains("system_prompt") || obj.contains("systemPrompt"));
}

// Saves the definition found in an answer; problems are told to the user, not returned.
void save_taught_skill(const storage::DbPool& db, const SharedRegistry& registry,
                       const std::string& json, ai::EventChannel& channel) {
  // A parse failure is logged with the whole JSON and sent as an error event, and nothing reaches
  // the database; the turn still ends successfully.
  auto input = platform::read_json(json, storage::read_create_skill_input);
  if (!input) {
    spdlog::error("Failed to parse skill JSON: {}. JSON was: {}", input.error().message, json);
    ai::send_event(channel, ai::event::Error{fmt::format("Failed to parse skill definition: {}",
                                                         input.error().message)});
    return;
  }
  auto skill = storage::create_skill(*db, *input);
  if (!skill) {
    ai::send_event(
        channel, ai::event::Error{fmt::format("Failed to save skill: {}", skill.error().message)});
    return;
  }
  // The registry changes only after create_skill succeeded, so it never holds a skill the database
  // lacks. The matched event carries the name prefixed "NEW:", and SkillCreated carries the bare
  // name.
  registry->modify([&](SkillRegistry& current) { current.add(*skill); });
  ai::send_event(channel, ai::event::SkillsMatched{{"NEW:" + skill->name}});
  ai::send_event(channel, ai::event::SkillCreated{skill->name});
}

}  // namespace

// With no tool lines, "{mcp}" is replaced by an empty string and the prompt has no MCP section.
std::string teach_prompt(std::string_view os, std::string_view arch, std::string_view mcp_tools) {
  std::string section;
  if (!mcp_tools.empty()) {
    section = platform::fill_placeholders(kTeachMcpSection, {{"{tools}", mcp_tools}});
    // The template goes on with a blank line of its own.
    while (section.ends_with('\n')) section.pop_back();
  }
  return platform::fill_placeholders(kTeachPromptTemplate,
                                     {{"{os}", os}, {"{arch}", arch}, {"{mcp}", section}});
}

std::optional<std::string> extract_skill_json(std::string_view text) {
  constexpr std::string_view kOpen = "```json";
  constexpr std::string_view kClose = "```";
  // Example: "```json [1] ``` then ```json {…} ```". The first body "[1]" fails, `from` moves past
  // its closing fence, and the search finds the second block. A block that opens but never closes
  // ends the scan with nullopt.
  std::size_t from = 0;
  while (true) {
    auto open = text.find(kOpen, from);
    if (open == std::string_view::npos) return std::nullopt;
    auto body = open + kOpen.size();
    auto close = text.find(kClose, body);
    if (close == std::string_view::npos) return std::nullopt;
    // The returned text is the trimmed body without its fences. For "```json```" the body is empty
    // and is rejected.
    auto candidate = platform::trim_whitespace(text.substr(body, close - body));
    if (is_skill_definition(candidate)) return std::string(candidate);
    from = close + kClose.size();
  }
}

namespace {

// With `new_message` the turn stores it and answers it; without, it answers the conversation's
// last message, stored already.
Result<void> answer_teach_message(const storage::DbPool& db,
                                  std::shared_ptr<const ai::AiClient> client,
                                  const SharedRegistry& registry, std::string_view conversation_id,
                                  std::optional<std::string_view> new_message,
                                  ai::EventChannel& channel, std::stop_token stop,
                                  mcp::McpHub* hub) {
  PAVONIX_TRY(storage::ensure_conversation(*db, conversation_id, "teach"));
  auto history = PAVONIX_TRY(storage::load_conversation_messages(*db, conversation_id));
  // Listing the tools may start MCP servers. A stop here fails the turn before anything is stored.
  const std::string mcp_tools = PAVONIX_TRY(mcp_tools_for_teaching(hub, stop));

  std::vector<records::ChatMessage> messages;
  // The two extra slots are for the system prompt and a possible new user message.
  messages.reserve(history.size() + 2);
  messages.push_back(records::ChatMessage::system(
      teach_prompt(platform::os_display_name(), platform::arch_name(), mcp_tools)));
  for (auto& stored : history) {
    // The system prompt is rebuilt on every turn from the current MCP tools, so stored system
    // messages are left out.
    if (stored.role != "system") messages.push_back(std::move(stored));
  }
  if (new_message) {
    auto user = records::ChatMessage::user(std::string(*new_message));
    messages.push_back(user);
    // The user message is stored before the model streams, so it stays even when the stream fails
    // or is cancelled.
    PAVONIX_TRY(storage::save_message(*db, conversation_id, user));
  }

  // std::nullopt offers the model no tools.
  auto answer =
      PAVONIX_TRY(client->chat_completion_stream(messages, std::nullopt, channel, std::move(stop)));
  if (answer.cancelled) {
    // What the user saw of the answer stays; a definition in it may be cut off, so none is read.
    if (!answer.text.empty() || answer.details.reasoning) {
      PAVONIX_TRY(storage::save_message(*db, conversation_id,
                                        records::ChatMessage::assistant(std::move(answer.text)),
                                        answer.details));
    }
    return fail_cancelled();
  }

  // Tool calls are not offered in teach mode; any the model makes anyway are dropped. An empty
  // answer is stored as empty text.
  PAVONIX_TRY(storage::save_message(*db, conversation_id,
                                    records::ChatMessage::assistant(answer.text), answer.details));

  // Extraction runs only after the answer is stored. A definition that cannot be saved is reported
  // by save_taught_skill and does not fail the turn.
  if (auto json = extract_skill_json(answer.text)) save_taught_skill(db, registry, *json, channel);
  return {};
}

}  // namespace

Result<void> handle_teach_message(const storage::DbPool& db,
                                  std::shared_ptr<const ai::AiClient> client,
                                  const SharedRegistry& registry, std::string_view conversation_id,
                                  std::string_view message, ai::EventChannel& channel,
                                  std::stop_token stop, mcp::McpHub* hub) {
  return answer_teach_message(db, std::move(client), registry, conversation_id, message, channel,
                              std::move(stop), hub);
}

Result<void> answer_stored_teach_message(const storage::DbPool& db,
                                         std::shared_ptr<const ai::AiClient> client,
                                         const SharedRegistry& registry,
                                         std::string_view conversation_id,
                                         ai::EventChannel& channel, std::stop_token stop,
                                         mcp::McpHub* hub) {
  // std::nullopt makes answer_teach_message neither add nor store a user message; the stored one
  // is already the history's last entry.
  return answer_teach_message(db, std::move(client), registry, conversation_id, std::nullopt,
                              channel, std::move(stop), hub);
}

}  // namespace pavonix::skills
