#include "storage/conversation_catalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <span>
#include <unordered_map>

#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "storage/conversation_repo.hpp"

namespace pavonix::storage {

using records::ConversationArchive;
using records::ConversationRecord;
using records::ConversationSummary;
using records::MessageDto;
using records::SearchHit;

namespace {

constexpr std::size_t kTitleCharacters = 60;

// The start of the first user message, without the white space SQL can trim cheaply: enough for
// the title rule whatever white space is left for it to skip.
constexpr std::string_view kFirstUserText =
    "(SELECT substr(ltrim(f.content, char(32, 9, 10, 11, 12, 13)), 1, 200) FROM messages f "
    "WHERE f.conversation_id = c.id AND f.role = 'user' ORDER BY f.created_at, f.rowid LIMIT 1)";

const std::string kSummarySelect = fmt::format(
    "SELECT c.id, c.title, c.mode, c.created_at, c.updated_at, "
    "(SELECT count(*) FROM messages n WHERE n.conversation_id = c.id), "
    "CASE WHEN c.title IS NULL THEN {} END, c.profile_id, c.model FROM conversations c ",
    kFirstUserText);
// The list's order is the index's (updated_at, id) read backwards, so a page is a range scan.
const std::string kListFirstPage = kSummarySelect + "ORDER BY c.updated_at DESC, c.id DESC LIMIT ?";
const std::string kListPageAfter = kSummarySelect +
                                   "WHERE (c.updated_at, c.id) < (?, ?) "
                                   "ORDER BY c.updated_at DESC, c.id DESC LIMIT ?";
const std::string kSummaryById = kSummarySelect + "WHERE c.id = ?";

constexpr std::string_view kUpdatedAt = "SELECT updated_at FROM conversations WHERE id = ?";
constexpr std::string_view kRename = "UPDATE conversations SET title = ? WHERE id = ?";
constexpr std::string_view kDeleteMessages = "DELETE FROM messages WHERE conversation_id = ?";
constexpr std::string_view kDeleteConversation = "DELETE FROM conversations WHERE id = ?";

// The snippet's markers: Unicode noncharacters, kept for a program's internal use, so a message
// almost never holds them (and when it does, snippet_html still writes balanced markup).
constexpr std::string_view kMarkStart = "\xEF\xB7\x90";  // U+FDD0
constexpr std::string_view kMarkEnd = "\xEF\xB7\x91";    // U+FDD1
constexpr std::int64_t kSnippetWords = 16;

// The best matches first: bm25 (lower is better), newer first among equals, among the newest
// kRankedWindow matches. Walking the matches newest first costs little; scoring one costs more
// (bm25 reads its length and positions), so a word found in most messages would otherwise cost
// about 120 ms for 200,000 messages where the window costs about 6. A word in fewer messages is
// ranked over all of them; SQLite keeps only the best `limit` rows while it sorts.
constexpr std::int64_t kRankedWindow = 5000;
const std::string kRankedMatches = fmt::format(
    "SELECT rowid FROM (SELECT rowid, bm25(messages_fts) AS score FROM messages_fts "
    "WHERE messages_fts MATCH ? ORDER BY rowid DESC LIMIT {}) ORDER BY score, rowid DESC LIMIT ?",
    kRankedWindow);
// The ranked matches with their messages, conversations and snippets, in one query: looking
// them up one by one costs a whole prefix query each (about 1.5 ms for `data*` in 200,000
// messages). The rowid range is the index's own constraint, so it walks only the ranked window;
// the list (a JSON array) is checked row by row (`+` keeps it out of the index), so that the
// snippets are made only for the rows kept.
const std::string kHitsAt = fmt::format(
    "SELECT messages_fts.rowid, m.conversation_id, m.id, m.role, "
    "snippet(messages_fts, 0, ?, ?, '…', {}), c.title, "
    "CASE WHEN c.title IS NULL THEN {} END "
    "FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
    "JOIN conversations c ON c.id = m.conversation_id "
    "WHERE messages_fts MATCH ? AND messages_fts.rowid BETWEEN ? AND ? "
    "AND +messages_fts.rowid IN (SELECT value FROM json_each(?)) "
    "AND m.role IN ('user', 'assistant', 'tool')",
    kSnippetWords, kFirstUserText);
// System messages are indexed too but never shown. Pavonix stores none itself (only an import
// can bring them), so a few spare matches almost always make up for them.
constexpr std::int64_t kSpareMatches = 8;

constexpr std::string_view kConversationRecord =
    "SELECT id, title, mode, created_at, updated_at FROM conversations WHERE id = ?";
constexpr std::string_view kArchiveMessages =
    "SELECT id, role, content, tool_calls_json, tool_call_id, created_at, reasoning, "
    "reasoning_ms, prompt_tokens, completion_tokens, total_tokens FROM messages WHERE "
    "conversation_id = ? ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kConversationExists = "SELECT 1 FROM conversations WHERE id = ?";
constexpr std::string_view kMessageExists = "SELECT 1 FROM messages WHERE id = ?";
constexpr std::string_view kInsertConversation =
    "INSERT INTO conversations (id, title, mode, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, conversation_id, role, content, tool_calls_json, tool_call_id, "
    "created_at, reasoning, reasoning_ms, prompt_tokens, completion_tokens, total_tokens) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The length of the character at `i` (an ill-formed byte counts as one).
std::size_t char_length(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  auto scan = platform::scan_utf8_sequence(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                           text.size() - i);
  return std::max<std::size_t>(scan.length, 1);
}

bool is_space(std::string_view character) {
  return platform::trim_whitespace(character).empty();
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += char_length(text, i)) ++count;
  return count;
}

// `text` cut into words at white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = char_length(text, i);
    if (is_space(text.substr(i, n))) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// The renamed title, else one made from the start of the first user message.
std::optional<std::string> shown_title(const Row& row, int stored_column, int first_user_column) {
  if (auto stored = row.text(stored_column)) return stored;
  auto first_user_text = row.text(first_user_column);
  return first_user_text ? title_from_message(*first_user_text) : std::nullopt;
}

ConversationSummary summary_from_row(const Row& row) {
  return ConversationSummary{
      row.text_or_empty(0), shown_title(row, 1, 6), row.text_or_empty(2), row.text_or_empty(3),
      row.text_or_empty(4), row.integer(5),         row.text(7),          row.text(8)};
}

SearchHit hit_from_row(const Row& row) {
  return SearchHit{row.text_or_empty(1), shown_title(row, 5, 6), row.text_or_empty(2),
                   row.text_or_empty(3), snippet_html(row.text_or_empty(4))};
}

ConversationRecord record_from_row(const Row& row) {
  return ConversationRecord{row.text_or_empty(0), row.text(1), row.text_or_empty(2),
                            row.text_or_empty(3), row.text_or_empty(4)};
}

template <class Queryable>
Result<bool> exists(Queryable& db, std::string_view sql, std::string_view id) {
  bool found = false;
  PAVONIX_TRY(db.query(sql, {id}, [&](const Row&) { found = true; }));
  return found;
}

// True when the archive's conversation id or any of its message ids is in use.
Result<bool> ids_taken(Transaction& tx, const ConversationArchive& archive) {
  if (PAVONIX_TRY(exists(tx, kConversationExists, archive.conversation.id))) return true;
  for (const auto& message : archive.messages) {
    if (PAVONIX_TRY(exists(tx, kMessageExists, message.id))) return true;
  }
  return false;
}

}  // namespace

Error no_conversation_error(std::string_view id) {
  return Error(fmt::format("No conversation with id `{}`", id), ErrorKind::not_found);
}

std::optional<std::string> title_from_message(std::string_view text) {
  std::string_view rest = platform::trim_whitespace(text);
  std::string_view line = rest.substr(0, rest.find_first_of("\r\n"));
  std::string_view head = platform::utf8_prefix(line, kTitleCharacters);
  // Cut inside the line: end at the last white space within the limit unless the cut falls
  // between words already.
  if (head.size() < line.size() &&
      !is_space(line.substr(head.size(), char_length(line, head.size())))) {
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0; i < head.size(); i += char_length(head, i)) {
      if (is_space(head.substr(i, char_length(head, i)))) last_space = i;
    }
    if (last_space) head = head.substr(0, *last_space);
  }
  head = platform::trim_whitespace(head);
  if (head.empty()) return std::nullopt;
  return std::string(head);
}

std::optional<std::string> display_title(const ConversationArchive& archive) {
  if (archive.conversation.title) return archive.conversation.title;
  for (const auto& message : archive.messages) {
    if (message.role == "user") return title_from_message(message.content.value_or(""));
  }
  return std::nullopt;
}

Result<std::vector<ConversationSummary>> list_conversations(Pool& pool,
                                                            const ConversationPage& page) {
  const std::int64_t limit = page.limit.value_or(-1);  // SQLite: a negative limit is none
  if (!page.before) {
    return pool.fetch_all<ConversationSummary>(kListFirstPage, {limit}, summary_from_row);
  }
  // The anchor and the page are read in one transaction, so they see the same rows.
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::deferred));
  auto anchor = tx.fetch_one<std::string>(kUpdatedAt, {*page.before},
                                          [](const Row& row) { return row.text_or_empty(0); });
  if (!anchor) {
    if (anchor.error().kind == ErrorKind::not_found) {
      return std::unexpected(no_conversation_error(*page.before));
    }
    return std::unexpected(std::move(anchor).error());
  }
  return tx.fetch_all<ConversationSummary>(kListPageAfter, {*anchor, *page.before, limit},
                                           summary_from_row);
}

Result<ConversationSummary> get_conversation_summary(Pool& pool, std::string_view id) {
  auto summary = pool.fetch_one<ConversationSummary>(kSummaryById, {id}, summary_from_row);
  if (!summary && summary.error().kind == ErrorKind::not_found) {
    return std::unexpected(no_conversation_error(id));
  }
  return summary;
}

Result<ConversationSummary> rename_conversation(Pool& pool, std::string_view id,
                                                std::string_view title) {
  std::string_view trimmed = platform::trim_whitespace(title);
  if (trimmed.empty()) return fail("The title cannot be empty", ErrorKind::invalid_argument);
  if (count_characters(trimmed) > kMaxTitleCharacters) {
    return fail(fmt::format("The title can have at most {} characters", kMaxTitleCharacters),
                ErrorKind::invalid_argument);
  }
  if (PAVONIX_TRY(pool.execute(kRename, {trimmed, id})) == 0) {
    return std::unexpected(no_conversation_error(id));
  }
  return get_conversation_summary(pool, id);
}

Result<void> delete_conversation(Pool& pool, std::string_view id) {
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::immediate));
  PAVONIX_TRY(tx.execute(kDeleteMessages, {id}));
  if (PAVONIX_TRY(tx.execute(kDeleteConversation, {id})) == 0) {
    return std::unexpected(no_conversation_error(id));
  }
  return tx.commit();
}

std::string match_expression(std::string_view text) {
  std::string expression;
  for (std::string_view word : split_words(text)) {
    const bool prefix = word.ends_with('*');
    while (word.ends_with('*')) word.remove_suffix(1);
    if (word.empty()) continue;  // stars alone name no word
    if (!expression.empty()) expression += ' ';
    expression += '"';
    for (char c : word) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
    if (prefix) expression += '*';
  }
  return expression;
}

std::string snippet_html(std::string_view marked) {
  std::string html;
  html.reserve(marked.size() + 32);
  bool open = false;
  for (std::size_t i = 0; i < marked.size();) {
    std::string_view rest = marked.substr(i);
    if (rest.starts_with(kMarkStart) || rest.starts_with(kMarkEnd)) {
      const bool start = rest.starts_with(kMarkStart);
      if (start != open) html += start ? "<mark>" : "</mark>";
      open = start;
      i += kMarkStart.size();
      continue;
    }
    switch (marked[i]) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      default:
        html += marked[i];
    }
    ++i;
  }
  if (open) html += "</mark>";
  return html;
}

namespace {

// The hits among `rowids`, by rowid; system messages are left out.
Result<std::unordered_map<std::int64_t, SearchHit>> hits_at(Transaction& tx,
                                                            const std::string& expression,
                                                            std::span<const std::int64_t> rowids) {
  const auto [lowest, highest] = std::ranges::minmax(rowids);
  const std::string list = fmt::format("[{}]", fmt::join(rowids, ","));
  std::unordered_map<std::int64_t, SearchHit> found;
  PAVONIX_TRY(tx.query(kHitsAt, {kMarkStart, kMarkEnd, expression, lowest, highest, list},
                       [&](const Row& row) { found.emplace(row.integer(0), hit_from_row(row)); }));
  return found;
}

}  // namespace

Result<std::vector<SearchHit>> search_messages(Pool& pool, std::string_view text,
                                               std::int64_t limit) {
  if (platform::trim_whitespace(text).empty()) {
    return fail("Type something to search for", ErrorKind::invalid_argument);
  }
  const std::string expression = match_expression(text);
  if (expression.empty() || limit < 1) return std::vector<SearchHit>{};
  // One read transaction: each larger round ranks the same matches the same way.
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::deferred));
  std::vector<SearchHit> hits;
  std::size_t looked_at = 0;
  for (std::int64_t wanted = limit + kSpareMatches;; wanted *= 4) {
    auto rowids = PAVONIX_TRY(tx.fetch_all<std::int64_t>(
        kRankedMatches, {expression, wanted}, [](const Row& row) { return row.integer(0); }));
    if (looked_at < rowids.size()) {
      const std::span<const std::int64_t> fresh(rowids);
      auto found = PAVONIX_TRY(hits_at(tx, expression, fresh.subspan(looked_at)));
      for (; looked_at < rowids.size() && std::ssize(hits) < limit; ++looked_at) {
        auto it = found.find(rowids[looked_at]);
        if (it != found.end()) hits.push_back(std::move(it->second));
      }
    }
    if (std::ssize(hits) == limit || std::ssize(rowids) < wanted) return hits;
  }
}

Result<ConversationArchive> load_conversation_archive(Pool& pool, std::string_view id) {
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::deferred));
  auto record = tx.fetch_one<ConversationRecord>(kConversationRecord, {id}, record_from_row);
  if (!record) {
    if (record.error().kind == ErrorKind::not_found) {
      return std::unexpected(no_conversation_error(id));
    }
    return std::unexpected(std::move(record).error());
  }
  auto messages =
      PAVONIX_TRY(tx.fetch_all<MessageDto>(kArchiveMessages, {id}, stored_message_from_row));
  return ConversationArchive{std::move(*record), std::move(messages)};
}

Result<std::string> store_conversation_archive(Pool& pool, const ConversationArchive& archive) {
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::immediate));
  const bool fresh_ids = PAVONIX_TRY(ids_taken(tx, archive));
  const auto& c = archive.conversation;
  std::string id = fresh_ids ? platform::new_uuid_v4() : c.id;
  PAVONIX_TRY(tx.execute(kInsertConversation, {id, c.title, c.mode, c.created_at, c.updated_at}));
  for (const auto& m : archive.messages) {
    std::string message_id = fresh_ids ? platform::new_uuid_v4() : m.id;
    const auto& usage = m.details.usage;
    PAVONIX_TRY(tx.execute(kInsertMessage,
                           {message_id, id, m.role, m.content, m.tool_calls_json, m.tool_call_id,
                            m.created_at, m.details.reasoning, m.details.reasoning_ms,
                            usage ? std::optional(usage->prompt_tokens) : std::nullopt,
                            usage ? std::optional(usage->completion_tokens) : std::nullopt,
                            usage ? std::optional(usage->total_tokens) : std::nullopt}));
  }
  PAVONIX_TRY(tx.commit());
  return id;
}

}  // namespace pavonix::storage
