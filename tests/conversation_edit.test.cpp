#include "storage/conversation_edit.hpp"

#include <gtest/gtest.h>

#include "storage/conversation_repo.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

// Rows stored out of time order, as (id, role, created_at) in the order they are inserted: the
// row id alone would put "early" last and "late" second, so only (created_at, rowid) gives the
// conversation's order: early, u1, between, u2, a2, late. "u2" and "a2" share a second.
struct Stored {
  const char* id;
  const char* role;
  const char* created_at;
};
constexpr Stored kRows[] = {
    {"u1", "user", "2024-01-01 10:00:00"},      {"late", "assistant", "2024-01-01 10:00:05"},
    {"u2", "user", "2024-01-01 10:00:02"},      {"a2", "assistant", "2024-01-01 10:00:02"},
    {"between", "tool", "2024-01-01 10:00:01"}, {"early", "user", "2024-01-01 09:59:59"},
};

// A database in `dir` holding kRows in "conv" and one later message in "other".
DbPool seeded(const test::TempDir& dir) {
  auto opened = init_db(dir.path());
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return nullptr;
  DbPool pool = *opened;
  for (const char* conversation : {"conv", "other"}) {
    EXPECT_TRUE(ensure_conversation(*pool, conversation, "teach"));
  }
  for (const auto& row : kRows) {
    const std::string content = std::string("text of ") + row.id;
    EXPECT_TRUE(pool->execute(
        "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES (?, 'conv', "
        "?, ?, ?)",
        {row.id, row.role, content, row.created_at}));
  }
  // Later than everything in "conv", in another conversation: never touched.
  EXPECT_TRUE(pool->execute(
      "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('x', "
      "'other', 'assistant', 'kept', '2024-01-01 11:00:00')"));
  return pool;
}

// "id: content" of each message of `conversation`, in conversation order.
std::vector<std::string> messages(Pool& pool, const char* conversation = "conv") {
  std::vector<std::string> out;
  const auto stored = get_messages(pool, conversation).value();
  for (const auto& m : stored) {
    out.push_back(m.id + ": " + m.content.value_or("<none>"));
  }
  return out;
}

class ConversationEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = seeded(tmp_);
    ASSERT_TRUE(pool_);
  }
  std::vector<std::string> messages(const char* conversation = "conv") {
    return storage::messages(*pool_, conversation);
  }

  test::TempDir tmp_;
  DbPool pool_;
};

TEST_F(ConversationEdit, TheLastUserMessageIsTheLastInTimeOrder) {
  auto last = find_last_user_message(*pool_, "conv");
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->message_id, "u2");
  EXPECT_EQ(last->content, "text of u2");
  EXPECT_EQ(last->mode, "teach");
}

TEST(ConversationEditRewind, DropsWhatFollowsInTimeOrder) {
  struct Case {
    const char* target;
    std::optional<std::string_view> new_content;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      // The second of a pair that shares a second goes; the first stays.
      {"u2",
       std::nullopt,
       {"early: text of early", "u1: text of u1", "between: text of between", "u2: text of u2"}},
      {"u1", "edited", {"early: text of early", "u1: edited"}},
      {"early", "", {"early: "}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    DbPool pool = seeded(dir);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(rewind_to_user_message(*pool, "conv", c.target, c.new_content)) << c.target;
    EXPECT_EQ(storage::messages(*pool), c.left) << c.target;
    EXPECT_EQ(storage::messages(*pool, "other"), std::vector<std::string>{"x: kept"}) << c.target;
  }
}

TEST_F(ConversationEdit, OnlyAUserMessageOfTheConversationIsATarget) {
  for (const auto& [conversation, id] :
       {std::pair{"conv", "a2"}, std::pair{"conv", "between"}, std::pair{"other", "u1"},
        std::pair{"conv", "x"}, std::pair{"conv", "missing"}}) {
    const std::string refusal =
        std::string("No user message with id `") + id + "` in this conversation";
    auto found = find_user_message(*pool_, conversation, id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error().message, refusal);
    EXPECT_EQ(found.error().kind, ErrorKind::not_found);
    auto rewound = rewind_to_user_message(*pool_, conversation, id, "changed");
    ASSERT_FALSE(rewound) << id;
    EXPECT_EQ(rewound.error().message, refusal);
  }
  EXPECT_EQ(messages().size(), 6u);
  EXPECT_EQ(find_last_user_message(*pool_, "other").error().message,
            "This conversation has no message to answer again");
}

}  // namespace
}  // namespace pavonix::storage
