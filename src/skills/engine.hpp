// Chat mode: one turn from the user's message to the model's final answer, with the chosen
// skills' prompts and tools, executing the tools the model calls and asking again.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "ai/events.hpp"
#include "state.hpp"

namespace pavonix::skills {

// The context keeps the system message and the last 50 messages.
inline constexpr std::size_t kContextMessages = 50;
// A model that calls a tool in every answer would otherwise keep a turn, and its locks, alive
// for ever.
inline constexpr int kMaxToolRounds = 100;

// Runs one chat-mode turn. Sends `skillsMatched` and `toolResult` itself (the client sends the
// streaming events); the caller sends the closing `error` and `done`. Locks are taken in the
// order client, registry, sandbox policy and held to the end of the turn. A stop on `stop`
// ends the model request or tool call under way, starts no other, and fails the turn with
// ErrorKind::cancelled; the text streamed so far is stored as the answer, and every call of a
// stored answer that has no result yet gets "Error: Cancelled by the user".
Result<void> handle_chat_message(const storage::DbPool& db, const SharedClient& client,
                                 const SharedRegistry& registry, const SharedPolicy& sandbox,
                                 ai::EventChannel& channel, std::string_view conversation_id,
                                 std::string_view message, std::stop_token stop = {});

}  // namespace pavonix::skills
