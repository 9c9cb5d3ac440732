// The commands that find conversations again: list, read, rename, delete, search, export and
// import. Items are answered as {id, title, mode, createdAt, updatedAt, messageCount}.
#pragma once

#include "commands/command_table.hpp"

namespace pavonix::commands {

// {limit?, before?}: newest first by `updatedAt`, ties by `id` descending; `before` is the id of
// the previous page's last conversation. Without `limit`, every conversation.
Result<OrderedJson> conversation_list(AppState& state, const CommandArgs& args);
// The stored messages of "conversationId", oldest first.
Result<OrderedJson> conversation_messages(AppState& state, const CommandArgs& args);
// {conversationId, title}: the user's title; answers the summary.
Result<OrderedJson> conversation_rename(AppState& state, const CommandArgs& args);
// {conversationId}: the conversation and its messages, refused while a turn of it runs.
Result<OrderedJson> conversation_delete(AppState& state, const CommandArgs& args);
// {query, limit?}: [{conversationId, title, messageId, role, snippet}], best match first.
Result<OrderedJson> conversation_search(AppState& state, const CommandArgs& args);
// {conversationId, format}: {fileName, mimeType, content}, format `markdown` or `json`.
Result<OrderedJson> conversation_export(AppState& state, const CommandArgs& args);
// {json}: stores an exported conversation; answers its summary.
Result<OrderedJson> conversation_import(AppState& state, const CommandArgs& args);

}  // namespace pavonix::commands
