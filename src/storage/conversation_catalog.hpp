// Finding conversations again: the list in pages, renaming, deleting, full-text search over
// the messages, and whole conversations read and stored as one (for export and import).
//
// A conversation's title is the user's own when renamed, else the first line of its first user
// message cut to 60 characters (at a word boundary when there is one), else nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/conversation.hpp"
#include "storage/db.hpp"

namespace pavonix::storage {

// The longest title a rename keeps, in characters.
inline constexpr std::size_t kMaxTitleCharacters = 200;

// "No conversation with id `ID`" (not found).
Error no_conversation_error(std::string_view id);

// The title a message gives its conversation: its first line without the white space around
// it, at most 60 characters, cut after the last whole word that fits (a single longer word is
// cut at 60). Leading blank lines are skipped; nullopt when the message is blank.
std::optional<std::string> title_from_message(std::string_view text);
// The title `archive` shows (its stored title, else one from its first user message).
std::optional<std::string> display_title(const records::ConversationArchive& archive);

// Which part of the list to read: newest first by `updated_at`, ties by `id` descending.
struct ConversationPage {
  std::optional<std::int64_t> limit;  // nullopt: every conversation
  // The id of the last conversation of the previous page; the page starts after it.
  std::optional<std::string> before;
};

// One page of the list; an unknown `before` id is refused with no_conversation_error.
Result<std::vector<records::ConversationSummary>> list_conversations(Pool& pool,
                                                                     const ConversationPage& page);
Result<records::ConversationSummary> get_conversation_summary(Pool& pool, std::string_view id);

// Sets the user's title (trimmed; not blank, at most kMaxTitleCharacters characters) without
// touching `updated_at`; answers the summary.
Result<records::ConversationSummary> rename_conversation(Pool& pool, std::string_view id,
                                                         std::string_view title);
// Deletes the messages and the conversation in one transaction: both or neither.
Result<void> delete_conversation(Pool& pool, std::string_view id);

// The full-text query for the user's words: each word quoted as a phrase (a `"` in it doubled),
// so nothing the user types is query syntax; a word ending in `*` searches for the words that
// start with the rest. Words are separated by white space and must all occur. "" when no word.
std::string match_expression(std::string_view text);
// Escapes `marked` for HTML and turns the snippet markers into <mark> and </mark>, always
// balanced, whatever the text holds.
std::string snippet_html(std::string_view marked);
// User, assistant and tool messages matching every word of `text`, best first (bm25), at most
// `limit`. Blank `text` is refused with "Type something to search for".
Result<std::vector<records::SearchHit>> search_messages(Pool& pool, std::string_view text,
                                                        std::int64_t limit);

// The conversation's stored record and all its messages, read together.
Result<records::ConversationArchive> load_conversation_archive(Pool& pool, std::string_view id);
// Stores the conversation and its messages in one transaction, keeping ids and timestamps;
// when the conversation's id or any message's id is taken, everything gets new ids (tool call
// ids stay). Answers the conversation's id.
Result<std::string> store_conversation_archive(Pool& pool,
                                               const records::ConversationArchive& archive);

}  // namespace pavonix::storage
