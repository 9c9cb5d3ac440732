/*
 * Tests the conversation catalog over a database made fresh in a temporary directory for each
 * test. It covers titles taken from the first user message, renames, paging the list by an id
 * cursor, deletes that take messages and index entries along, and full-text search in which every
 * input is quoted into phrases. The ConversationCatalog fixture opens the database with init_db in
 * SetUp and offers store, count, found and message_text helpers over it. The last test builds an
 * older schema by running only the first two migrations, then reopens it with init_db to check the
 * migrated index and the triggers that keep it in step.
 */
#include "storage/conversation_catalog.hpp"

#include <gtest/gtest.h>

#include <set>

#include "storage/conversation_repo.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using records::ChatMessage;
using records::ConversationSummary;
using records::SearchHit;

class ConversationCatalog : public ::testing::Test {
 protected:
  // init_db runs every migration; an ASSERT in SetUp ends the test before its body runs if the
  // open fails.
  void SetUp() override {
    auto opened = init_db(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    pool_ = *opened;
  }

  // Stores a conversation with one message per (role, text), in order.
  void store(const std::string& id,
             const std::vector<std::pair<std::string, std::string>>& messages) {
    // The conversation row is created first, in mode "chat", so each saved message has a
    // conversation to belong to.
    ASSERT_TRUE(ensure_conversation(*pool_, id, "chat"));
    for (const auto& [role, text] : messages) {
      ASSERT_TRUE(save_message(*pool_, id, ChatMessage{role, text, std::nullopt, std::nullopt}));
    }
  }

  // Returns -1 when the query fails, a value no count can take, so a failure shows as a mismatch.
  std::int64_t count(const std::string& sql) {
    return pool_->fetch_one<std::int64_t>(sql, {}, [](const Row& r) { return r.integer(0); })
        .value_or(-1);
  }

  // The ids of the messages a search finds, in the order found; "error: ..." on failure.
  std::vector<std::string> found(const std::string& query) {
    // A limit of 50 is above the message count of any test here, so found sees every hit.
    auto hits = search_messages(*pool_, query, 50);
    if (!hits) return {"error: " + hits.error().message};
    std::vector<std::string> texts;
    // Hits are mapped back to their message text so the cases compare readable strings, not ids.
    for (const auto& hit : *hits) texts.push_back(message_text(hit.message_id));
    return texts;
  }

  std::string message_text(const std::string& id) {
    // Gives "?" when the message cannot be read, which no stored text equals.
    return pool_
        ->fetch_one<std::string>("SELECT content FROM messages WHERE id = ?", {id},
                                 [](const Row& r) { return r.text_or_empty(0); })
        .value_or("?");
  }

  test::TempDir tmp_;
  DbPool pool_;
};

TEST(ConversationTitle, FirstLineOfTheFirstUserMessageCutAtAWord) {
  const std::string a59(59, 'a');
  struct Case {
    std::string message;
    std::optional<std::string> title;
    const char* why;
  };
  // Each case gives a message, the expected title (nullopt for none) and the reason, printed on
  // failure.
  const std::vector<Case> cases = {
      {"Hello world", "Hello world", "short: as it is"},
      {"Plan the trip\nto Rome in May", "Plan the trip", "the first line only"},
      {"Windows line\r\nend", "Windows line", "a CR before the LF is no part of it"},
      {"\n\n  Indented start  \nrest", "Indented start", "blank lines and white space skipped"},
      {"tabs\tstay inside", "tabs\tstay inside", "inner white space kept"},
      {std::string(60, 'b'), std::string(60, 'b'), "exactly 60: whole"},
      {a59 + " bbbb", a59, "a word crossing the limit is left out"},
      {std::string(60, 'c') + " next", std::string(60, 'c'), "the limit falls between words"},
      {"short " + std::string(70, 'x'), "short", "the long word goes; the short one stays"},
      {std::string(70, 'x'), std::string(60, 'x'), "one word longer than 60 is cut at 60"},
      {"x " + std::string(30, 'y') + "   " + std::string(40, 'z'), "x " + std::string(30, 'y'),
       "trailing white space of the cut is trimmed"},
      {[] {
         // 70 two-byte characters (140 bytes) become 60 characters (120 bytes): the limit counts
         // characters.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xC3\xA9";  // é
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "characters, not bytes"},
      {"", std::nullopt, "empty"},
      {" \n\t ", std::nullopt, "blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_message(c.message), c.title) << c.why;
}

TEST_F(ConversationCatalog, TitleComesFromTheFirstUserMessageUntilRenamed) {
  store("c", {{"system", "You are helpful"},
              {"assistant", "Hi!"},
              {"user", "What is the weather in Paris\ntoday?"},
              {"user", "And tomorrow?"}});
  // This conversation has no user message, so it has no title.
  store("empty", {{"assistant", "Nothing asked yet"}});
  auto summary = get_conversation_summary(*pool_, "c");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->title, "What is the weather in Paris");
  // message_count counts every role, the system message included.
  EXPECT_EQ(summary->message_count, 4);
  EXPECT_EQ(get_conversation_summary(*pool_, "empty")->title, std::nullopt);

  // Editing the first user message changes the title.
  ASSERT_TRUE(pool_->execute(
      "UPDATE messages SET content = 'Weather in Lyon' WHERE content LIKE 'What is%'"));
  EXPECT_EQ(get_conversation_summary(*pool_, "c")->title, "Weather in Lyon");

  // A rename wins over the messages and leaves updated_at alone.
  ASSERT_TRUE(pool_->execute("UPDATE conversations SET updated_at = '2020-01-01 00:00:00'"));
  // The new title is trimmed of surrounding white space before it is kept.
  auto renamed = rename_conversation(*pool_, "c", "  Trip notes \n");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->title, "Trip notes");
  EXPECT_EQ(renamed->updated_at, "2020-01-01 00:00:00");
  ASSERT_TRUE(
      pool_->execute("UPDATE messages SET content = 'Other' WHERE content LIKE 'Weather%'"));
  // After a rename, edits to the messages no longer change the title.
  EXPECT_EQ(get_conversation_summary(*pool_, "c")->title, "Trip notes");
}

TEST_F(ConversationCatalog, RenameRefusals) {
  store("c", {{"user", "hello"}});
  std::string longest;
  for (int i = 0; i < 200; ++i) longest += "\xE2\x82\xAC";  // €: 200 characters, 600 bytes
  // Exactly 200 characters is accepted even at 600 bytes: the limit counts characters.
  EXPECT_TRUE(rename_conversation(*pool_, "c", longest));
  struct Case {
    std::string id;
    std::string title;
    std::string error;
  };
  // Titles that are blank after trimming, 201 characters long, or aimed at an unknown id are
  // refused, each with its own message.
  const std::vector<Case> cases = {
      {"c", "", "The title cannot be empty"},
      {"c", " \t\n ", "The title cannot be empty"},
      {"c", longest + "x", "The title can have at most 200 characters"},
      {"nope", "Fine", "No conversation with id `nope`"},
  };
  for (const auto& c : cases) {
    auto renamed = rename_conversation(*pool_, c.id, c.title);
    ASSERT_FALSE(renamed) << c.title;
    EXPECT_EQ(renamed.error().message, c.error);
  }
  // The failed renames left the 200-character title in place.
  EXPECT_EQ(get_conversation_summary(*pool_, "c")->title, longest);
}

// Many conversations share one updated_at (timestamps have one-second resolution): pages of
// every size still give each conversation exactly once, in the list's order.
TEST_F(ConversationCatalog, PagesNeitherSkipNorRepeatAmongEqualTimes) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(ensure_conversation(*pool_, "c" + std::to_string(i), "chat"));
  }
  // Three groups of equal times; ids sort differently from insertion order.
  ASSERT_TRUE(pool_->execute(
      "UPDATE conversations SET updated_at = CASE WHEN rowid % 3 = 0 THEN '2024-01-01 10:00:00' "
      "WHEN rowid % 3 = 1 THEN '2024-01-02 10:00:00' ELSE '2024-01-03 10:00:00' END"));
  auto all = list_conversations(*pool_, ConversationPage{});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 60u);
  for (std::size_t i = 1; i < all->size(); ++i) {
    const auto& a = (*all)[i - 1];
    const auto& b = (*all)[i];
    // The list order is newest updated_at first, with ties broken by id descending; this total
    // order lets a single id serve as the cursor.
    EXPECT_TRUE(a.updated_at > b.updated_at || (a.updated_at == b.updated_at && a.id > b.id))
        << a.id << " before " << b.id;
  }
  // Sizes of 1, 7 (not a divisor of 60), 59, 60 (full pages, then an empty last one) and one above
  // the total.
  for (std::int64_t size : {1, 7, 20, 59, 60, 1000}) {
    std::vector<std::string> paged;
    ConversationPage page{size, std::nullopt};
    // At most one page per conversation and a last one: a pager that repeats fails, not hangs.
    for (int pages = 0; pages <= 61; ++pages) {
      auto got = list_conversations(*pool_, page);
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_LE(got->size(), static_cast<std::size_t>(size));
      for (const auto& s : *got) paged.push_back(s.id);
      // A short page ends paging; with size 60 the second page is empty and ends it.
      if (got->size() < static_cast<std::size_t>(size)) break;
      // The next page starts after this id in list order.
      page.before = got->back().id;
    }
    std::vector<std::string> expected;
    for (const auto& s : *all) expected.push_back(s.id);
    EXPECT_EQ(paged, expected) << "page size " << size;
  }
  // An unknown cursor id is a not_found error, not an empty page.
  auto unknown = list_conversations(*pool_, ConversationPage{5, "missing"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No conversation with id `missing`");
  EXPECT_EQ(unknown.error().kind, ErrorKind::not_found);
}

TEST_F(ConversationCatalog, DeleteTakesMessagesAndIndexWithIt) {
  store("gone", {{"user", "zebra crossing"}, {"assistant", "zebra answer"}});
  store("kept", {{"user", "zebra kept"}});
  ASSERT_TRUE(delete_conversation(*pool_, "gone"));
  // The messages are gone, and found below shows that their index entries went with them.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE conversation_id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), 1);
  EXPECT_EQ(found("zebra"), std::vector<std::string>{"zebra kept"});
  // A second delete of the same id reports that no such conversation exists.
  auto again = delete_conversation(*pool_, "gone");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "No conversation with id `gone`");
}

// The second statement of a delete fails: the messages deleted by the first come back.
TEST_F(ConversationCatalog, AFailedDeleteLeavesEverything) {
  store("c", {{"user", "walrus one"}, {"assistant", "walrus two"}});
  // The trigger aborts any delete from conversations, so the conversation delete fails.
  ASSERT_TRUE(pool_->execute(
      "CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'held "
      "back'); END"));
  auto deleted = delete_conversation(*pool_, "c");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "error returned from database: (code: 1811) held back");
  // Both messages and both index entries remain, so the whole delete was rolled back together.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE conversation_id = 'c'"), 2);
  EXPECT_EQ(found("walrus").size(), 2u);
}

// The user's words are searched as words: nothing typed is query syntax, and no input makes
// the database fail.
TEST_F(ConversationCatalog, SearchTreatsEveryInputAsWords) {
  const std::string launch = "Deploy the alpha release tonight";
  const std::string syntax = "Use NEAR(alpha beta) and OR with care: alpha AND beta (draft";
  const std::string html = "<script>alert('x')</script> output of the build";
  const std::string cafe = "Caf\xC3\xA9 cr\xC3\xA8me for the team \xF0\x9F\x98\x80";
  // The system message contains "alpha" too, yet it never appears among the hits.
  store("c1", {{"user", launch}, {"assistant", syntax}, {"system", "alpha system prompt"}});
  store("c2", {{"tool", html}, {"user", cafe}});
  const std::vector<std::string> alpha = {launch, syntax};
  const std::vector<std::string> none;
  struct Case {
    std::string query;
    std::vector<std::string> texts;  // as a set: the order is the ranking's
    const char* why;
  };
  // "alpha AND beta" finds only the syntax message, as only it holds both words; "al\"pha" becomes
  // a phrase "al pha" that no message contains.
  const std::vector<Case> cases = {
      {"alpha", alpha, "user and assistant messages; never system ones"},
      {"ALPHA", alpha, "case does not matter"},
      {"cafe creme", {cafe}, "diacritics do not matter"},
      {"alp*", alpha, "a trailing star searches a prefix"},
      {"alp", none, "without the star a word is whole"},
      {"alpha AND beta", {syntax}, "AND is a word that must occur"},
      {"alpha OR gamma", none, "OR is a word, not a choice"},
      {"NOT alpha", none, "NOT is a word, not an exclusion"},
      {"NEAR(alpha beta)", {syntax}, "NEAR( is text: `near alpha` side by side, then beta"},
      {"(draft", {syntax}, "an unbalanced parenthesis"},
      {"draft))", {syntax}, "closing ones too"},
      {"((", none, "parentheses alone"},
      {"\"", none, "a quote alone"},
      {"\"\"\"\"", none, "quotes alone"},
      {"\"alpha", alpha, "an unbalanced quote"},
      {"al\"pha", none, "a quote inside splits the word into a phrase"},
      {"*", none, "a star alone"},
      {"** alpha", alpha, "stars beside a word"},
      {"-alpha", alpha, "a leading minus"},
      {"^alpha", alpha, "a leading caret"},
      {"content:alpha", none, "a column filter is text"},
      {"alpha:beta", {syntax}, "words joined by a colon are a phrase"},
      {"\xF0\x9F\x98\x80", none, "an emoji is no searchable word"},
      {"script", {html}, "tool messages are searched"},
      {"'; DROP TABLE messages; --", none, "SQL is text too"},
  };
  for (const auto& c : cases) {
    auto got = found(c.query);
    // Compared as multisets, since ranking order is not what these cases check.
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              std::multiset<std::string>(c.texts.begin(), c.texts.end()))
        << c.query << ": " << c.why;
  }
  // Blank input is refused with a message before any search runs.
  for (const std::string blank : {"", "   ", "\n\t"}) {
    auto hits = search_messages(*pool_, blank, 50);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().message, "Type something to search for");
  }
}

TEST_F(ConversationCatalog, HitsCarryTheirConversationAndAnEscapedSnippet) {
  // The tool message holds HTML and an ampersand, to check how the snippet escapes them.
  store("c2", {{"user", "How do I build it?"},
               {"tool", "<script>alert('x')</script> & output of the build"}});
  auto hits = search_messages(*pool_, "script", 50);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  const SearchHit& hit = (*hits)[0];
  EXPECT_EQ(hit.conversation_id, "c2");
  // The hit carries the conversation's title from its first user message, though the hit is the
  // tool message.
  EXPECT_EQ(hit.title, "How do I build it?");
  EXPECT_EQ(hit.role, "tool");
  // The message id is 36 characters long.
  EXPECT_EQ(hit.message_id.size(), 36u);
  // The message text is HTML-escaped and the matches are wrapped in <mark>, so the only live
  // markup is the mark tags.
  EXPECT_EQ(hit.snippet,
            "&lt;<mark>script</mark>&gt;alert(&#39;x&#39;)&lt;/<mark>script</mark>&gt; &amp; "
            "output of the build");

  // A long message: about 16 words around the match, an ellipsis where cut.
  std::string long_text;
  // "needle" sits after 40 filler words and before 40 more, so the snippet is cut on both sides.
  for (int i = 0; i < 40; ++i) long_text += "filler" + std::to_string(i) + " ";
  long_text += "needle";
  for (int i = 40; i < 80; ++i) long_text += " filler" + std::to_string(i);
  store("c3", {{"assistant", long_text}});
  auto long_hits = search_messages(*pool_, "needle", 50);
  ASSERT_TRUE(long_hits);
  ASSERT_EQ(long_hits->size(), 1u);
  const std::string& snippet = (*long_hits)[0].snippet;
  EXPECT_TRUE(snippet.starts_with("\xE2\x80\xA6")) << snippet;
  EXPECT_TRUE(snippet.ends_with("\xE2\x80\xA6")) << snippet;
  EXPECT_NE(snippet.find("<mark>needle</mark>"), std::string::npos) << snippet;
  // 15 spaces means 16 words around the match.
  EXPECT_EQ(std::count(snippet.begin(), snippet.end(), ' '), 15) << snippet;
  // c3 has no user message, so its hit has no title.
  EXPECT_EQ((*long_hits)[0].title, std::nullopt);
}

TEST_F(ConversationCatalog, BestMatchesComeFirstUpToTheLimit) {
  std::string diluted = "kiwi";
  for (int i = 0; i < 60; ++i) diluted += " word" + std::to_string(i);
  // "kiwi" appears three times in one message, once in a short one, and once in a 61-word one.
  store("c", {{"user", diluted}, {"assistant", "kiwi kiwi kiwi"}, {"user", "kiwi and mango"}});
  // Expected ranking: three occurrences first, then the short message, then the long one.
  EXPECT_EQ(found("kiwi"), (std::vector<std::string>{"kiwi kiwi kiwi", "kiwi and mango", diluted}));
  // A limit of 1 keeps only the best hit.
  auto one = search_messages(*pool_, "kiwi", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(message_text(one->front().message_id), "kiwi kiwi kiwi");
}

// System messages are indexed but never found; when they hold the best places, the search looks
// further down the ranking until it has the hits it may show.
TEST_F(ConversationCatalog, SystemMessagesNeverTakeTheirPlaces) {
  std::vector<std::pair<std::string, std::string>> messages;
  // Thirty system messages repeat the word and would outrank the user messages, so the search must
  // look past them.
  for (int i = 0; i < 30; ++i) messages.push_back({"system", "lynx lynx"});
  for (const char* text :
       {"a lynx in the forest", "one lynx seen near the river at dawn", "lynx tracks"}) {
    messages.push_back({"user", text});
  }
  store("c", messages);
  for (std::int64_t limit : {1, 2, 3, 50}) {
    auto hits = search_messages(*pool_, "lynx", limit);
    ASSERT_TRUE(hits) << hits.error().message;
    // Each limit gives min(limit, 3) hits: limit 2 gives 2, and limit 50 gives 3.
    EXPECT_EQ(std::ssize(*hits), std::min<std::int64_t>(limit, 3)) << limit;
    for (const auto& hit : *hits) EXPECT_EQ(hit.role, "user");
  }
  // Among the user messages the shortest ranks first and the longest last.
  EXPECT_EQ(found("lynx"), (std::vector<std::string>{"lynx tracks", "a lynx in the forest",
                                                     "one lynx seen near the river at dawn"}));
}

TEST(SearchText, WordsAreQuotedPhrases) {
  struct Case {
    std::string text;
    std::string expression;
  };
  // Each word becomes a quoted phrase with inner quotes doubled. One or more trailing stars become
  // a single prefix star outside the quotes; a star alone gives nothing, and a star inside a word
  // stays text.
  const std::vector<Case> cases = {
      {"hello world", R"("hello" "world")"},
      {"  spaced\tout\n", R"("spaced" "out")"},
      {"say \"hi\"", R"("say" """hi""")"},
      {"pre*", R"("pre"*)"},
      {"pre**", R"("pre"*)"},
      {"*", ""},
      {"a*b", R"("a*b")"},
      {"NEAR(a b)", R"q("NEAR(a" "b)")q"},
      {"x OR y", R"("x" "OR" "y")"},
  };
  for (const auto& c : cases) EXPECT_EQ(match_expression(c.text), c.expression) << c.text;
}

TEST(SearchText, SnippetMarkupIsAlwaysBalanced) {
  // The two marker strings that snippet_html turns into opening and closing mark tags.
  const std::string open = "\xEF\xB7\x90";
  const std::string close = "\xEF\xB7\x91";
  struct Case {
    std::string marked;
    std::string html;
  };
  // A stray close marker is dropped, an open marker left unclosed is closed at the end, and nested
  // markers give one pair of tags; all other text is HTML-escaped.
  const std::vector<Case> cases = {
      {"a " + open + "b" + close + " c", "a <mark>b</mark> c"},
      {close + "x", "x"},
      {open + "x", "<mark>x</mark>"},
      {open + open + "x" + close + close, "<mark>x</mark>"},
      {"<i>\"&'", "&lt;i&gt;&quot;&amp;&#39;"},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet_html(c.marked), c.html) << c.marked;
}

// A database from before the search index: the migration indexes the messages it holds, and the
// triggers keep the index equal to the messages through inserts, edits and deletes.
TEST(ConversationSearchIndex, MigrationIndexesExistingMessagesAndTriggersKeepUp) {
  test::TempDir tmp;
  {
    auto pool = Pool::open(tmp / "pavonix.db");
    ASSERT_TRUE(pool);
    // Runs only the first two migrations, giving a schema from before the search index.
    const std::vector<Migration> before_search(migrations().begin(), migrations().begin() + 2);
    ASSERT_TRUE(run_migrations(**pool, before_search));
    // Stored as that version did: the columns of later versions are not there yet.
    ASSERT_TRUE((*pool)->execute("INSERT INTO conversations (id, mode) VALUES ('old', 'chat')"));
    // m2 has NULL content, so the migration must index a row that has no text.
    ASSERT_TRUE((*pool)->execute(
        "INSERT INTO messages (id, conversation_id, role, content) VALUES "
        "('m1', 'old', 'user', 'an old heron sighting'), ('m2', 'old', 'assistant', NULL)"));
  }
  auto opened = init_db(tmp.path());
  ASSERT_TRUE(opened) << opened.error().message;
  Pool& pool = **opened;
  // Reopening with init_db runs the remaining migrations, up to the latest version.
  EXPECT_EQ(schema_version(pool), latest_schema_version());
  // Answers stored before reasoning and usage were kept have none.
  const auto old_messages = get_messages(pool, "old").value();
  for (const auto& message : old_messages) {
    // Messages stored before details were kept read back with default, empty details.
    EXPECT_EQ(message.details, records::AnswerDetails{}) << message.id;
  }
  auto hits = search_messages(pool, "heron", 10);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().conversation_id, "old");

  // The FTS5 integrity-check command; with rank 1 it also compares the index with the messages it
  // indexes, and fails if they differ.
  auto integrity = [&] {
    return pool.execute(
        "INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");
  };
  ASSERT_TRUE(integrity());
  // An insert, an update and a delete each go through the messages triggers.
  ASSERT_TRUE(save_message(pool, "old", ChatMessage::user("a new egret")));
  ASSERT_TRUE(
      pool.execute("UPDATE messages SET content = 'a renamed ibis' WHERE content LIKE "
                   "'an old%'"));
  ASSERT_TRUE(pool.execute("DELETE FROM messages WHERE content = 'a new egret'"));
  auto checked = integrity();
  EXPECT_TRUE(checked) << checked.error().message;
  // After the update "heron" is no longer found, after the delete "egret" is not, and the new word
  // "ibis" is.
  EXPECT_EQ(search_messages(pool, "heron", 10)->size(), 0u);
  EXPECT_EQ(search_messages(pool, "egret", 10)->size(), 0u);
  EXPECT_EQ(search_messages(pool, "ibis", 10)->size(), 1u);
}

}  // namespace
}  // namespace pavonix::storage
