// Teach mode: the model interviews the user about a new skill and finally writes its
// definition as JSON in a fenced block; a usable definition is stored and offered at once.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/events.hpp"
#include "mcp/hub.hpp"
#include "state.hpp"

namespace pavonix::skills {

// The teaching prompt with the build target's operating system and architecture filled in, and
// the MCP tools the user's servers offer (mcp_tools_for_teaching's lines; none: no MCP section).
std::string teach_prompt(std::string_view os, std::string_view arch,
                         std::string_view mcp_tools = {});

// The first block opened by ```json (exact case; ```jsonc opens one too) and closed by the next
// ``` whose trimmed content is a JSON object with "name", "tools" and "system_prompt" or
// "systemPrompt"; nullopt when there is none.
std::optional<std::string> extract_skill_json(std::string_view text);

// One teach-mode turn: stores both sides of the exchange, streams the answer, and saves a
// skill found in it. A definition that cannot be read or saved is reported as an `error`
// event and still ends the turn successfully. A stop on `stop` ends the answer's stream and
// fails the turn with ErrorKind::cancelled.
// The turn streams with `client`, the one it began with; a saved skill joins `registry`. The
// prompt lists the tools of `hub`'s servers (starting them), when there is a hub.
Result<void> handle_teach_message(const storage::DbPool& db,
                                  std::shared_ptr<const ai::AiClient> client,
                                  const SharedRegistry& registry, std::string_view conversation_id,
                                  std::string_view message, ai::EventChannel& channel,
                                  std::stop_token stop = {}, mcp::McpHub* hub = nullptr);

// The same turn for the conversation's last message, a user message stored already (after its
// answer was dropped to answer it again): the model sees it once and it is not stored again.
Result<void> answer_stored_teach_message(const storage::DbPool& db,
                                         std::shared_ptr<const ai::AiClient> client,
                                         const SharedRegistry& registry,
                                         std::string_view conversation_id,
                                         ai::EventChannel& channel, std::stop_token stop = {},
                                         mcp::McpHub* hub = nullptr);

}  // namespace pavonix::skills
