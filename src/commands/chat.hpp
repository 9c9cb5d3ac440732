#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// Starts a turn in the background and answers at once with {"conversationId", "taskId"}. The
// turn is a task under that id (kind "chat" or "teach") while it runs and for a while after.
// Its events go to "onEvent": the handler's own, then `error` if it failed or `cancelled` if
// task_cancel stopped it, and always `done` last.
// With `regenerate` (the last user message) or `editMessageId` (that user message, given
// `message` as its new text) it answers a stored message again: everything after it is dropped
// in one transaction before this answers, and refusals (nothing to answer, no such user message,
// a turn of the conversation still running) are this command's error.
// `profileId` and `model` choose the service and model (the router's request and the answer
// both use them); left out, the conversation's last choice holds, and a new conversation takes
// the active profile and its model. The choice is remembered for the conversation's next
// messages; an unknown `profileId` is refused.
Result<OrderedJson> chat_send(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
