/*
 * Reads and replaces the MCP servers attached to a conversation, kept as one
 * `conversation_mcp_servers` row per name. Reading is a single query sorted by name. Replacing
 * runs in one transaction: check that the conversation exists, delete its rows, then insert each
 * given name.
 */
#include "storage/conversation_mcp_repo.hpp"

#include <fmt/format.h>

namespace pavonix::storage {

Result<std::vector<std::string>> attached_mcp_servers(Pool& pool,
                                                      std::string_view conversation_id) {
  return pool.fetch_all<std::string>(
      "SELECT server FROM conversation_mcp_servers WHERE conversation_id = ? ORDER BY server",
      {conversation_id}, [](const Row& row) { return row.text_or_empty(0); });
}

Result<void> attach_mcp_servers(Pool& pool, std::string_view conversation_id,
                                const std::vector<std::string>& servers) {
  auto tx = PAVONIX_TRY(pool.begin());
  bool exists = false;
  PAVONIX_TRY(tx.query("SELECT 1 FROM conversations WHERE id = ?", {conversation_id},
                       [&](const Row&) { exists = true; }));
  // The transaction is dropped unchanged here, so no rows are written for an unknown id.
  if (!exists) {
    return fail(fmt::format("No conversation with id `{}`", conversation_id), ErrorKind::not_found);
  }
  PAVONIX_TRY(tx.execute("DELETE FROM conversation_mcp_servers WHERE conversation_id = ?",
                         {conversation_id}));
  for (const std::string& server : servers) {
    // INSERT OR IGNORE against the (conversation_id, server) key stores ["a", "a"] as one row
    // instead of failing.
    PAVONIX_TRY(tx.execute(
        "INSERT OR IGNORE INTO conversation_mcp_servers (conversation_id, server) VALUES (?, ?)",
        {conversation_id, server}));
  }
  return tx.commit();
}

}  // namespace pavonix::storage
