/*
 * Looks up a user message of a conversation, either the latest one or one named by id, together
 * with the conversation's mode, and cuts the conversation back to that message. The two finders
 * are single reads through the pool that turn the pool's not-found error into their own message.
 * rewind_to_user_message repeats the lookup inside its own transaction, so a message deleted after
 * a finder answered is refused instead of rewound. In that transaction it optionally replaces the
 * text, deletes the later messages, stamps updated_at and commits all of it together.
 */
#include "storage/conversation_edit.hpp"

#include <fmt/format.h>

namespace pavonix::storage {

namespace {

// The newest by created_at, with rowid deciding between messages that share a created_at; the join
// only supplies the conversation's mode.
constexpr std::string_view kSelectLastUserMessage =
    "SELECT m.id, m.content, c.mode FROM messages m JOIN conversations c ON c.id = "
    "m.conversation_id WHERE m.conversation_id = ? AND m.role = 'user' "
    "ORDER BY m.created_at DESC, m.rowid DESC LIMIT 1";
// All three conditions must hold, so an id from another conversation or a non-user message yields
// no row, which fetch_one reports as not found.
constexpr std::string_view kSelectUserMessage =
    "SELECT m.id, m.content, c.mode FROM messages m JOIN conversations c ON c.id = "
    "m.conversation_id WHERE m.id = ? AND m.conversation_id = ? AND m.role = 'user'";
constexpr std::string_view kReplaceContent = "UPDATE messages SET content = ? WHERE id = ?";
// Row values compare column by column, which is exactly the (created_at, rowid) order.
constexpr std::string_view kDeleteLaterMessages =
    "DELETE FROM messages WHERE conversation_id = ? AND (created_at, rowid) > "
    "(SELECT created_at, rowid FROM messages WHERE id = ?)";
// The list orders by updated_at descending, so this moves the rewound conversation to the front.
constexpr std::string_view kTouchConversation =
    "UPDATE conversations SET updated_at = datetime('now') WHERE id = ?";

// Columns in the SELECT's order: message id, content, conversation mode.
AnswerTarget target_from_row(const Row& row) {
  return AnswerTarget{row.text_or_empty(0), row.text_or_empty(1), row.text_or_empty(2)};
}

Error no_user_message(std::string_view message_id) {
  return Error(fmt::format("No user message with id `{}` in this conversation", message_id),
               ErrorKind::not_found);
}

}  // namespace

Result<AnswerTarget> find_last_user_message(Pool& pool, std::string_view conversation_id) {
  auto found =
      pool.fetch_one<AnswerTarget>(kSelectLastUserMessage, {conversation_id}, target_from_row);
  // Only not-found gets the friendlier message; any other database error is returned unchanged.
  if (!found && found.error().kind == ErrorKind::not_found) {
    return fail("This conversation has no message to answer again", ErrorKind::not_found);
  }
  return found;
}

Result<AnswerTarget> find_user_message(Pool& pool, std::string_view conversation_id,
                                       std::string_view message_id) {
  // The placeholders take the message id first, then the conversation id.
  auto found = pool.fetch_one<AnswerTarget>(kSelectUserMessage, {message_id, conversation_id},
                                            target_from_row);
  if (!found && found.error().kind == ErrorKind::not_found) {
    return std::unexpected(no_user_message(message_id));
  }
  return found;
}

Result<void> rewind_to_user_message(Pool& pool, std::string_view conversation_id,
                                    std::string_view message_id,
                                    std::optional<std::string_view> new_content) {
  auto tx = PAVONIX_TRY(pool.begin());
  bool present = false;
  // A query with a flag rather than fetch_one, so an absent row is a plain false rather than an
  // error to sort out.
  PAVONIX_TRY(tx.query(kSelectUserMessage, {message_id, conversation_id},
                       [&](const Row&) { present = true; }));
  if (!present) return std::unexpected(no_user_message(message_id));
  if (new_content) PAVONIX_TRY(tx.execute(kReplaceContent, {*new_content, message_id}));
  // The comparison is strict, so the target itself stays; with the target at (t, rowid 5), a row
  // at (t, 7) is deleted and one at (t, 3) is kept. Replacing the content does not change the pair
  // the subquery reads.
  PAVONIX_TRY(tx.execute(kDeleteLaterMessages, {conversation_id, message_id}));
  PAVONIX_TRY(tx.execute(kTouchConversation, {conversation_id}));
  // Any failing step above returns before reaching this commit.
  return tx.commit();
}

}  // namespace pavonix::storage
