// Chat mode: one turn from the user's message to the model's final answer, with the chosen
// skills' prompts and tools, executing the tools the model calls and asking again.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "ai/events.hpp"
#include "state.hpp"
#include "tools/executor.hpp"

namespace pavonix::skills {

// The context keeps the system message and the last 50 messages.
inline constexpr std::size_t kContextMessages = 50;
// A model that calls a tool in every answer would otherwise keep a turn alive for ever.
inline constexpr int kMaxToolRounds = 100;

// What a turn works from, taken when it starts and kept to its end: one consistent client,
// registry and policy, whatever changes meanwhile; and the MCP servers (none: no MCP tools),
// which keep their own state.
struct TurnSnapshot {
  std::shared_ptr<const ai::AiClient> client;
  std::shared_ptr<const SkillRegistry> registry;
  std::shared_ptr<const sandbox::SandboxPolicy> policy;
  std::shared_ptr<mcp::McpHub> mcp = nullptr;
};

// The registry and policy of now, with `client`: the one the turn's conversation uses.
TurnSnapshot take_snapshot(const AppState& state, std::shared_ptr<const ai::AiClient> client);

// Runs one chat-mode turn. Sends `skillsMatched`, `notice` and `toolResult` itself (the client
// sends the streaming events, the gate its requests); the caller sends the closing `error` and
// `done`. Besides the chosen skills' tools it offers those of the MCP servers attached to the
// conversation (see offer_mcp_tools), and a chosen skill with files offers read_skill_file and
// run_skill_script (see offer_skill_file_tools).
// A message that calls a skill by name (see find_called_skill) takes that skill without asking
// the router; the model is given the message without the call, here and in later turns, while
// the conversation keeps it as typed, so answering it again calls the same skill.
// Each call the policy lets through runs when `gate` (none: every one) permits it; a call the
// user denies answers "Error: The user denied this tool call". A stop on `stop` ends the
// model request, tool call or wait for the user under way, starts no other, and fails the
// turn with ErrorKind::cancelled; the text streamed so far is stored as the answer, and every
// call of a stored answer that has no result yet gets "Error: Cancelled by the user".
Result<void> handle_chat_message(const storage::DbPool& db, const TurnSnapshot& snapshot,
                                 ai::EventChannel& channel, std::string_view conversation_id,
                                 std::string_view message, std::stop_token stop = {},
                                 tools::CallGate* gate = nullptr);

// The same turn for a user message stored already as the conversation's last message (after
// its answer was dropped to answer it again): `message` is its text, which the router sees; the
// model sees it once, from the stored conversation, and it is not stored a second time.
Result<void> answer_stored_chat_message(const storage::DbPool& db, const TurnSnapshot& snapshot,
                                        ai::EventChannel& channel, std::string_view conversation_id,
                                        std::string_view message, std::stop_token stop = {},
                                        tools::CallGate* gate = nullptr);

}  // namespace pavonix::skills
