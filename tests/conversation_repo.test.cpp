/*
 * Tests saving and loading chat messages and conversation records, each test in a fresh temporary
 * database opened by the fixture. Messages go in through save_message and come back either as
 * ChatMessage values or as MessageDto rows. The tests cover several cases: stored order when
 * timestamps tie, empty versus absent tool-call lists, tool calls that do not decode, conversation
 * listing order, and refusal of messages for unknown conversations.
 */
#include "storage/conversation_repo.hpp"

#include <gtest/gtest.h>

#include "commands/page_json.hpp"
#include "platform/json_reader.hpp"

#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using commands::to_json;
using records::MessageDto;

using records::ChatMessage;
using records::ToolCall;

class ConversationStore : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before pool_ is used when the database failed to open.
  void SetUp() override {
    auto opened = init_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    pool_ = *opened;
  }

  test::TempDir tmp_;
  DbPool pool_;
};

ToolCall call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

// One turn with tools, all stored within the same second.
std::vector<ChatMessage> tool_turn() {
  // An assistant request with no text and two calls; the tool replies that follow refer to c1 and
  // c2.
  ChatMessage request{"assistant", std::nullopt,
                      std::vector<ToolCall>{call("c1", "read_file", R"({"path":"/a"})"),
                                            call("c2", "run_command", R"({"command":"ls"})")},
                      std::nullopt};
  return {ChatMessage::user("list files"), request,
          ChatMessage{"tool", "contents", std::nullopt, "c1"},
          ChatMessage{"tool", "a\nb", std::nullopt, "c2"}, ChatMessage::assistant("Done.")};
}

// Whatever order an index holds equal timestamps in, every query returns them as stored: here
// the message index runs newest first, which scanned backwards gives equal keys in reverse.
TEST_F(ConversationStore, StoredOrderDoesNotDependOnTheIndex) {
  // Swaps the default index for a descending one, changing the order in which equal created_at
  // values are scanned; results must still match the save order.
  ASSERT_TRUE(pool_->execute("DROP INDEX idx_messages_conversation"));
  ASSERT_TRUE(pool_->execute(
      "CREATE INDEX messages_newest_first ON messages(conversation_id, created_at DESC)"));
  ASSERT_TRUE(ensure_conversation(*pool_, "conv", "chat"));
  auto turn = tool_turn();
  for (const auto& m : turn) ASSERT_TRUE(save_message(*pool_, "conv", m));

  auto loaded = load_conversation_messages(*pool_, "conv");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, turn);
  // A limit of 3 gives the two tool results and "Done.".
  auto recent = load_recent_conversation_messages(*pool_, "conv", 3);
  ASSERT_TRUE(recent) << recent.error().message;
  EXPECT_EQ(*recent, std::vector<ChatMessage>(turn.end() - 3, turn.end()));
}

TEST_F(ConversationStore, MessagesOfOneSecondComeBackInStoredOrder) {
  ASSERT_TRUE(ensure_conversation(*pool_, "conv", "chat"));
  auto turn = tool_turn();
  for (const auto& m : turn) ASSERT_TRUE(save_message(*pool_, "conv", m));

  auto loaded = load_conversation_messages(*pool_, "conv");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, turn);

  auto dtos = get_messages(*pool_, "conv");
  ASSERT_TRUE(dtos);
  ASSERT_EQ(dtos->size(), 5u);
  // Tool calls are stored as a compact JSON array, with each call's arguments kept as a JSON
  // string.
  EXPECT_EQ(
      (*dtos)[1].tool_calls_json,
      R"([{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"/a\"}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"run_command","arguments":"{\"command\":\"ls\"}"}}])");
  auto tool_json = to_json((*dtos)[2]);
  // The id and createdAt differ on every run, so they are overwritten before the whole JSON text
  // is compared.
  EXPECT_EQ(tool_json["id"].get<std::string>().size(), 36u);
  tool_json["id"] = "ID";
  tool_json["createdAt"] = "T";
  EXPECT_EQ(
      platform::to_compact(tool_json),
      R"({"id":"ID","role":"tool","content":"contents","toolCallsJson":null,"toolCallId":"c1","createdAt":"T",)"
      R"("reasoning":null,"reasoningMs":null,"usage":null})");
}

TEST_F(ConversationStore, EmptyAndAbsentToolCallListsStayDistinct) {
  ASSERT_TRUE(ensure_conversation(*pool_, "c", "chat"));
  // An empty vector is stored as "[]", distinct from NULL.
  ChatMessage empty_list{"assistant", "x", std::vector<ToolCall>{}, std::nullopt};
  ASSERT_TRUE(save_message(*pool_, "c", empty_list));
  ASSERT_TRUE(save_message(*pool_, "c", ChatMessage::assistant("y")));
  auto dtos = get_messages(*pool_, "c");
  ASSERT_TRUE(dtos);
  EXPECT_EQ((*dtos)[0].tool_calls_json, "[]");
  EXPECT_EQ((*dtos)[1].tool_calls_json, std::nullopt);
  auto loaded = load_conversation_messages(*pool_, "c");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0].tool_calls, std::vector<ToolCall>{});
  EXPECT_EQ((*loaded)[1].tool_calls, std::nullopt);
}

TEST_F(ConversationStore, UndecodableToolCallsArePassedOnOrDropped) {
  ASSERT_TRUE(ensure_conversation(*pool_, "c", "chat"));
  // A direct insert, bypassing save_message, stores tool calls that do not decode: plain text, and
  // an entry whose id is a number.
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO messages (id, conversation_id, role, content, tool_calls_json) VALUES "
      "('m1', 'c', 'assistant', NULL, 'not json'), ('m2', 'c', 'assistant', 'hi', "
      "'[{\"id\":1}]')"));
  auto dtos = get_messages(*pool_, "c");
  ASSERT_TRUE(dtos);
  EXPECT_EQ((*dtos)[0].tool_calls_json, "not json");  // the text itself, unchanged
  auto loaded = load_conversation_messages(*pool_, "c");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // On load, undecodable tool calls become absent, but the message itself is kept.
  EXPECT_EQ((*loaded)[0], (ChatMessage{"assistant", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*loaded)[1], ChatMessage::assistant("hi"));
}

TEST_F(ConversationStore, ConversationsAreCreatedOnceAndListedNewestFirst) {
  ASSERT_TRUE(ensure_conversation(*pool_, "old", "teach"));
  ASSERT_TRUE(ensure_conversation(*pool_, "old", "chat"));  // keeps the first mode
  ASSERT_TRUE(ensure_conversation(*pool_, "new", "chat"));
  // Moving both conversations a day back means the next saved message gives "old" an updated_at
  // different from its created_at, even within the same second.
  ASSERT_TRUE(pool_->execute(
      "UPDATE conversations SET created_at = datetime(created_at, '-1 day'), updated_at = "
      "datetime(updated_at, '-1 day')"));

  auto listed = list_conversations(*pool_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Both have the same times here, so their order is not checked; old is picked by id.
  const auto& old = (*listed)[0].id == "old" ? (*listed)[0] : (*listed)[1];
  EXPECT_EQ(old.mode, "teach");
  EXPECT_EQ(old.title, std::nullopt);
  EXPECT_EQ(old.created_at, old.updated_at);

  // Storing a message touches the conversation, which then lists first.
  ASSERT_TRUE(save_message(*pool_, "old", ChatMessage::user("hi")));
  listed = list_conversations(*pool_);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].id, "old");
  EXPECT_NE((*listed)[0].updated_at, (*listed)[0].created_at);
  // The first 38 characters fix the field order: id, title, mode.
  EXPECT_EQ(platform::to_compact(to_json((*listed)[1])).substr(0, 38),
            R"({"id":"new","title":null,"mode":"chat")");
}

TEST_F(ConversationStore, UnknownConversationsReadEmptyAndRefuseMessages) {
  EXPECT_EQ(get_messages(*pool_, "never")->size(), 0u);
  EXPECT_EQ(load_conversation_messages(*pool_, "never")->size(), 0u);
  // Saving into a missing conversation fails on the foreign key, and the database's message is
  // passed through unchanged.
  auto orphan = save_message(*pool_, "never", ChatMessage::user("x"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message,
            "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  EXPECT_EQ(get_messages(*pool_, "never")->size(), 0u);
}

TEST_F(ConversationStore, RecentMessagesAreTheTailWithoutSystemMessages) {
  ASSERT_TRUE(ensure_conversation(*pool_, "c", "chat"));
  std::vector<ChatMessage> all;
  for (int i = 0; i < 60; ++i) {
    // i % 7 == 3 hits 3, 10, …, 59: that makes 9 system messages out of 60, leaving 51. The limit
    // of 49 therefore drops the two oldest non-system messages.
    ChatMessage m = i % 7 == 3 ? ChatMessage::system("s" + std::to_string(i))
                               : ChatMessage::user("m" + std::to_string(i));
    ASSERT_TRUE(save_message(*pool_, "c", m));
    if (m.role != "system") all.push_back(m);
  }
  auto recent = load_recent_conversation_messages(*pool_, "c", 49);
  ASSERT_TRUE(recent);
  EXPECT_EQ(*recent, std::vector<ChatMessage>(all.end() - 49, all.end()));
  // A limit above the count returns all 51.
  EXPECT_EQ(load_recent_conversation_messages(*pool_, "c", 500)->size(), all.size());
}

}  // namespace
}  // namespace pavonix::storage
