// The conversation commands through the command table, as the page and `pavonix invoke` call
// them.
#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "storage/conversation_repo.hpp"
#include "support/app_fixture.hpp"

namespace pavonix::test {
namespace {

using platform::Json;

// Turns a result into one comparable string: its compact JSON on success, or "error: " plus the
// message on refusal, so both outcomes can be checked with a single EXPECT_EQ.
std::string compact(const Result<platform::OrderedJson>& result) {
  return result ? platform::to_compact(*result) : "error: " + result.error().message;
}

// Stores conversation `id` with messages of the given roles and texts, at time `updated_at`.
void store(AppFixture& app, const std::string& id,
           const std::vector<std::pair<std::string, std::string>>& messages,
           const std::string& updated_at = "2024-01-01 10:00:00") {
  // A failed ASSERT here only returns from this helper, and the calling test goes on to its own
  // checks; every conversation stored through it has mode "chat".
  ASSERT_TRUE(storage::ensure_conversation(app.db(), id, "chat"));
  for (const auto& [role, text] : messages) {
    // Each message gets only a role and text; the two remaining fields stay empty.
    ASSERT_TRUE(storage::save_message(app.db(), id, {role, text, std::nullopt, std::nullopt}));
  }
  // Runs after the saves so that the fixed times replace any time stamped above; the expected
  // createdAt and updatedAt values, and the listing order, depend on these exact strings.
  ASSERT_TRUE(app.db().execute(
      "UPDATE conversations SET created_at = '2024-01-01 09:00:00', updated_at = ? WHERE id = ?",
      {updated_at, id}));
}

TEST(ConversationCommands, ListPagesWithSummaries) {
  FakeModelService service;
  AppFixture app(service);
  // The title expected later is the first line of the first user message, "First question"; "b"
  // has no user message, so its title is null.
  store(app, "a", {{"user", "First question\nwith detail"}, {"assistant", "Answer"}});
  // Only "b" is updated a day later, so it heads the list; "a" and "c" share an updatedAt, and "c"
  // is expected before "a".
  store(app, "b", {{"assistant", "no user yet"}}, "2024-01-02 10:00:00");
  store(app, "c", {{"user", "Third"}});

  // A limit of 2 returns the first page, "b" then "c", with every summary field spelled out,
  // including the nulls for profileId and model.
  EXPECT_EQ(compact(app.invoke("conversation_list", R"({"limit":2})")),
            R"([{"id":"b","title":null,"mode":"chat","createdAt":"2024-01-01 09:00:00",)"
            R"("updatedAt":"2024-01-02 10:00:00","messageCount":1,"profileId":null,)"
            R"("model":null},)"
            R"({"id":"c","title":"Third","mode":"chat","createdAt":"2024-01-01 09:00:00",)"
            R"("updatedAt":"2024-01-01 10:00:00","messageCount":1,"profileId":null,)"
            R"("model":null}])");
  // `before` names the last id of the previous page; the next page holds what follows it, here
  // only "a", whose two messages count as 2.
  auto next = app.invoke("conversation_list", R"({"limit":2,"before":"c"})");
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0]["title"], "First question");
  EXPECT_EQ((*next)[0]["messageCount"], 2);
  // With no limit, or a null limit and before, all three conversations come back.
  EXPECT_EQ(app.invoke("conversation_list", "{}")->size(), 3u);
  EXPECT_EQ(app.invoke("conversation_list", R"({"limit":null,"before":null})")->size(), 3u);
}

TEST(ConversationCommands, ArgumentRefusals) {
  FakeModelService service;
  AppFixture app(service);
  store(app, "c", {{"user", "hello"}});
  // The list allows 1 to 1000 and the search 1 to 200; zero, negative, fractional, string and
  // unsigned-overflowing limits all get the same refusal.
  const std::string list_limit = "error: `limit` must be a whole number from 1 to 1000";
  const std::string search_limit = "error: `limit` must be a whole number from 1 to 200";
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  };
  // Duplicate keys and missing required keys fail while the arguments are parsed, naming the
  // field; blank queries and titles are refused after their spaces are taken off.
  const std::vector<Case> cases = {
      {"conversation_list", R"({"limit":0})", list_limit},
      {"conversation_list", R"({"limit":1001})", list_limit},
      {"conversation_list", R"({"limit":-3})", list_limit},
      {"conversation_list", R"({"limit":2.5})", list_limit},
      {"conversation_list", R"({"limit":"10"})", list_limit},
      {"conversation_list", R"({"limit":18446744073709551615})", list_limit},
      {"conversation_list", R"({"limit":1,"limit":2})",
       "error: invalid args `limit` for command `conversation_list`: duplicate field `limit`"},
      {"conversation_list", R"({"before":"zzz"})", "error: No conversation with id `zzz`"},
      {"conversation_search", R"({"query":"hello","limit":201})", search_limit},
      {"conversation_search", R"({"query":"hello","limit":0})", search_limit},
      {"conversation_search", R"({"query":"  "})", "error: Type something to search for"},
      {"conversation_search", "{}",
       "error: invalid args `query` for command `conversation_search`: command "
       "conversation_search missing required key query"},
      {"conversation_rename", R"({"conversationId":"c"})",
       "error: invalid args `title` for command `conversation_rename`: command "
       "conversation_rename missing required key title"},
      {"conversation_rename", R"({"conversationId":"c","title":" "})",
       "error: The title cannot be empty"},
      {"conversation_rename", R"({"conversationId":"x","title":"T"})",
       "error: No conversation with id `x`"},
      {"conversation_delete", R"({"conversationId":"x"})", "error: No conversation with id `x`"},
      {"conversation_export", R"({"conversationId":"c","format":"pdf"})",
       "error: `format` must be `markdown` or `json`"},
      {"conversation_export", R"({"conversationId":"x","format":"json"})",
       "error: No conversation with id `x`"},
      {"conversation_import", R"({"json":"{}"})",
       "error: The file is not a Pavonix conversation export"},
  };
  // The command and args are streamed into the failure message so a failing case can be
  // identified.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(app.invoke(c.command, c.args)), c.answer) << c.command << " " << c.args;
  }
  // Both upper bounds are accepted, unlike 201 and 1001 above.
  EXPECT_EQ(app.invoke("conversation_search", R"({"query":"hello","limit":200})")->size(), 1u);
  EXPECT_EQ(app.invoke("conversation_list", R"({"limit":1000})")->size(), 1u);
}

TEST(ConversationCommands, RenameSearchExportImport) {
  FakeModelService service;
  AppFixture app(service);
  store(app, "c",
        {{"user", "Compare <b>bold</b> plans"},
         {"assistant", "The bold plan wins, as the numbers show."}});

  // The rename trims " Plans " to "Plans" and returns the summary; updatedAt stays at 10:00:00.
  EXPECT_EQ(
      compact(app.invoke("conversation_rename", R"({"conversationId":"c","title":" Plans "})")),
      R"({"id":"c","title":"Plans","mode":"chat","createdAt":"2024-01-01 09:00:00",)"
      R"("updatedAt":"2024-01-01 10:00:00","messageCount":2,"profileId":null,"model":null})");

  // Each matching message is a separate hit, so the two messages that contain "bold" give two hits
  // for the one conversation.
  auto hits = app.invoke("conversation_search", R"({"query":"bold"})");
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& hit : *hits) {
    EXPECT_EQ(hit["conversationId"], "c");
    EXPECT_EQ(hit["title"], "Plans");
  }
  // The shorter message ranks first; the page gets markup only from <mark>.
  EXPECT_EQ((*hits)[0]["role"], "user");
  // The stored `<b>` is escaped in the snippet, and only the match is wrapped in `<mark>`.
  EXPECT_EQ((*hits)[0]["snippet"], "Compare &lt;b&gt;<mark>bold</mark>&lt;/b&gt; plans");
  EXPECT_EQ((*hits)[1]["snippet"], "The <mark>bold</mark> plan wins, as the numbers show.");

  auto markdown =
      app.invoke("conversation_export", R"({"conversationId":"c","format":"markdown"})");
  ASSERT_TRUE(markdown) << markdown.error().message;
  // Markdown export keeps the raw text unescaped, with a "# " heading for the title and a "## "
  // heading for each role; the file name comes from the title.
  EXPECT_EQ(compact(markdown),
            R"({"fileName":"Plans.md","mimeType":"text/markdown","content":"# Plans\n\n## User\n\n)"
            R"(Compare <b>bold</b> plans\n\n## Assistant\n\nThe bold plan wins, as the numbers )"
            R"(show.\n"})");

  auto exported = app.invoke("conversation_export", R"({"conversationId":"c","format":"json"})");
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ((*exported)["fileName"], "Plans.json");
  EXPECT_EQ((*exported)["mimeType"], "application/json");
  // The JSON export's content string is passed back whole as the `json` argument.
  auto imported = app.invoke("conversation_import",
                             Json{{"json", (*exported)["content"].get<std::string>()}}.dump());
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_NE((*imported)["id"], "c");  // the id is taken here
  EXPECT_EQ((*imported)["title"], "Plans");
  EXPECT_EQ((*imported)["messageCount"], 2);
  EXPECT_EQ((*imported)["updatedAt"], "2024-01-01 10:00:00");
  // After the import both copies are found, so each of their two messages matches: 4 hits.
  EXPECT_EQ(app.invoke("conversation_search", R"({"query":"bold"})")->size(), 4u);
}

// Deleting is refused while a turn of the conversation runs (here: held before the model
// answers), and goes through once it has ended.
TEST(ConversationCommands, DeleteWaitsForTheRunningTurn) {
  FakeModelService service;
  // One streamed chunk, held at the "answer" gate so the model's reply stalls until it is
  // released.
  auto held = ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"late"}}]})"});
  held.gate_head("answer");
  service.enqueue(std::move(held));
  AppFixture app(service);
  store(app, "other", {{"user", "unrelated"}});

  // The turn starts a conversation "busy" and streams its events to channel "t"; the call returns
  // while the turn is still waiting at the gate.
  auto started =
      app.invoke("chat_send", R"({"message":"hi","conversationId":"busy","onEvent":"t"})");
  ASSERT_TRUE(started) << started.error().message;
  // Delete is tried only once the gate is reached, so the turn is known to be running.
  ASSERT_TRUE(service.wait_until_gate_reached("answer"));
  EXPECT_EQ(compact(app.invoke("conversation_delete", R"({"conversationId":"busy"})")),
            "error: A turn of this conversation is running; stop it first");
  // Another conversation is not held up by it.
  EXPECT_EQ(compact(app.invoke("conversation_delete", R"({"conversationId":"other"})")), "null");

  service.release("answer");
  // Waits for the channel to report done, so the turn has ended before delete is tried again.
  ASSERT_TRUE(app.channels().get("t")->wait_for_done());
  EXPECT_EQ(compact(app.invoke("conversation_delete", R"({"conversationId":"busy"})")), "null");
  // "other" was already deleted above, so after "busy" goes the list is empty and its messages are
  // gone.
  EXPECT_EQ(compact(app.invoke("conversation_list", "{}")), "[]");
  EXPECT_EQ(compact(app.invoke("conversation_messages", R"({"conversationId":"busy"})")), "[]");
}

}  // namespace
}  // namespace pavonix::test
