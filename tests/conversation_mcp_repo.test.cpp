/*
 * Checks the list of MCP servers attached to each conversation, in one temporary database.
 * Attaching replaces the whole list, and lists of different conversations stay apart. An unknown
 * conversation is refused with not_found, and deleting a conversation removes its rows.
 */
#include "storage/conversation_mcp_repo.hpp"

#include <gtest/gtest.h>

#include "storage/conversation_catalog.hpp"
#include "storage/conversation_repo.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using Names = std::vector<std::string>;

TEST(ConversationMcpServers, AreReplacedWholeAndGoWithTheirConversation) {
  test::TempDir tmp;
  auto pool = init_db(tmp.path()).value();
  ASSERT_TRUE(ensure_conversation(*pool, "a", "chat"));
  ASSERT_TRUE(ensure_conversation(*pool, "b", "chat"));
  EXPECT_EQ(attached_mcp_servers(*pool, "a").value(), Names{});

  ASSERT_TRUE(attach_mcp_servers(*pool, "a", {"git", "fs", "git"}));
  ASSERT_TRUE(attach_mcp_servers(*pool, "b", {"fs"}));
  // {"git", "fs", "git"} reads back as fs, git: the duplicate is dropped and names come back in
  // that order.
  EXPECT_EQ(attached_mcp_servers(*pool, "a").value(), (Names{"fs", "git"}));
  ASSERT_TRUE(attach_mcp_servers(*pool, "a", {"web"}));
  EXPECT_EQ(attached_mcp_servers(*pool, "a").value(), Names{"web"});
  EXPECT_EQ(attached_mcp_servers(*pool, "b").value(), Names{"fs"});

  auto missing = attach_mcp_servers(*pool, "nope", {"fs"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No conversation with id `nope`");
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);

  ASSERT_TRUE(delete_conversation(*pool, "a"));
  // Only b's row remains once a is deleted.
  EXPECT_EQ(pool->fetch_one<std::int64_t>("SELECT count(*) FROM conversation_mcp_servers", {},
                                          [](const Row& row) { return row.integer(0); })
                .value(),
            1);
}

}  // namespace
}  // namespace pavonix::storage
