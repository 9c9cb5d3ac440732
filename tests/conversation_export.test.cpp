/*
 * Tests exporting a conversation archive as Markdown, as a file name and as JSON that can be read
 * back into a database. One shared sample archive feeds three things: the Markdown check, a JSON
 * round trip through two temporary databases, and refusal cases made by editing the sample's JSON.
 * The round trip is archive_to_json, then read_archive_json, store_conversation_archive and
 * load_conversation_archive. Each imported copy is judged by exporting it again, or by comparing
 * its records field by field. Every refusal must carry an exact message and the invalid_argument
 * kind.
 */
#include "storage/conversation_export.hpp"

#include <gtest/gtest.h>

#include "storage/conversation_catalog.hpp"
#include "storage/conversation_repo.hpp"
#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using records::ConversationArchive;
using records::ConversationRecord;
using records::MessageDto;

// A conversation with every kind of message: math and code in the texts, a tool call with JSON
// arguments and one without, a result holding a fence of its own, a result of an unknown call.
ConversationArchive sample() {
  ConversationArchive archive;
  // The title is absent, so the Markdown heading falls back to the first line of the first user
  // message, as the expected text shows.
  archive.conversation = {"conv-1", std::nullopt, "chat", "2024-05-01 09:00:00",
                          "2024-05-01 09:05:00"};
  // Every message gets the same timestamp, so their order can only come from the order in which
  // they were stored.
  auto message = [](std::string id, std::string role, std::optional<std::string> content,
                    std::optional<std::string> calls = std::nullopt,
                    std::optional<std::string> call_id = std::nullopt) {
    return MessageDto{std::move(id),    std::move(role),    std::move(content),
                      std::move(calls), std::move(call_id), "2024-05-01 09:01:00"};
  };
  // m5 answers call_9, which no message made, so its section reads plain "Result:". m3 holds a
  // three-backtick fence, so the export wraps it in four backticks. call_2's arguments are not
  // JSON and appear as a string.
  archive.messages = {
      message("m0", "system", "Be brief."),
      message("m1", "user", "Show me $x^2$ and the files\nin /tmp"),
      message(
          "m2", "assistant", std::nullopt,
          R"([{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"/tmp/a.md\"}"}},)"
          R"({"id":"call_2","type":"function","function":{"name":"run_command","arguments":"ls -l"}}])"),
      message("m3", "tool", "# A\n```sh\necho hi\n```\n", std::nullopt, "call_1"),
      message("m4", "tool", "a.md", std::nullopt, "call_2"),
      message("m5", "tool", "late", std::nullopt, "call_9"),
      message("m6", "assistant", "Here:\n\n```python\nprint(1)\n```\n\n$$\\int_0^1 x\\,dx$$"),
  };
  return archive;
}

TEST(ConversationExport, MarkdownShowsEachMessageAsWritten) {
  const std::string expected = R"(# Show me $x^2$ and the files

## System

Be brief.

## User

Show me $x^2$ and the files
in /tmp

## Assistant

```json
{
  "name": "read_file",
  "arguments": {
    "path": "/tmp/a.md"
  }
}
```

```json
{
  "name": "run_command",
  "arguments": "ls -l"
}
```

## Tool

Result of `read_file`:

````
# A
```sh
echo hi
```
````

## Tool

Result of `run_command`:

```
a.md
```

## Tool

Result:

```
late
```

## Assistant

> **Thinking**
>
> Integrate.
>
> Then `print`.

Here:

```python
print(1)
```

$$\int_0^1 x\,dx$$
)";
  auto archive = sample();
  // Only this test sets reasoning; it renders as a quoted Thinking block placed before the message
  // text.
  archive.messages.back().details.reasoning = "Integrate.\n\nThen `print`.";
  EXPECT_EQ(archive_to_markdown(archive, display_title(archive)), expected);
}

// The cases show these rules. Forbidden and control characters become underscores, and leading and
// trailing dots are dropped. Reserved device names get an underscore in front, even with an
// extension, while longer names such as CONSOLE pass. Titles are cut to 100 characters before the
// extension. An absent title, or one left empty, gives "Untitled conversation". Multi-byte UTF-8
// is kept as it is.
TEST(ConversationExport, FileNamesAreSafeEverywhere) {
  struct Case {
    std::optional<std::string> title;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Trip to Rome", "Trip to Rome.md"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j.md"},
      {"tab\there", "tab_here.md"},
      {"..hidden", "hidden.md"},
      {"trailing dots...", "trailing dots.md"},
      {"CON", "_CON.md"},
      {"lpt1.txt", "_lpt1.txt.md"},
      {"CONSOLE", "CONSOLE.md"},
      {std::string(150, 'x'), std::string(100, 'x') + ".md"},
      {"...", "Untitled conversation.md"},
      {std::nullopt, "Untitled conversation.md"},
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_file_name(c.title, ".md"), c.name);
}

class ConversationTransfer : public ::testing::Test {
 protected:
  // EXPECT instead of ASSERT, because ASSERT macros only work in functions returning void.
  static DbPool open(const test::TempDir& dir) {
    auto pool = init_db(dir.path());
    EXPECT_TRUE(pool) << pool.error().message;
    return *pool;
  }

  // Exports, imports the text, and answers the imported conversation's archive.
  static ConversationArchive import_into(Pool& pool, const std::string& json) {
    auto archive = read_archive_json(json);
    EXPECT_TRUE(archive) << archive.error().message;
    auto id = store_conversation_archive(pool, *archive);
    EXPECT_TRUE(id) << id.error().message;
    auto loaded = load_conversation_archive(pool, *id);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return *loaded;
  }

  // Two directories give two separate databases: one to import into fresh, one that already holds
  // the exported ids.
  test::TempDir first_dir_;
  test::TempDir second_dir_;
};

// Compares everything but the id, since an import into a database where the ids are taken assigns
// new ones.
bool same_records(const MessageDto& a, const MessageDto& b) {
  return a.role == b.role && a.content == b.content && a.tool_calls_json == b.tool_calls_json &&
         a.tool_call_id == b.tool_call_id && a.created_at == b.created_at;
}

TEST_F(ConversationTransfer, JsonExportImportsAsTheSameRecords) {
  auto first = open(first_dir_);
  auto archive = sample();
  archive.conversation.title = "Renamed";
  archive.messages.push_back(  // stored tool calls that do not decode travel as they are
      MessageDto{"m7", "assistant", "x", "not json", std::nullopt, "2024-05-01 09:06:00"});
  ASSERT_TRUE(store_conversation_archive(*first, archive));
  auto exported = load_conversation_archive(*first, "conv-1");
  ASSERT_TRUE(exported);
  const std::string json = archive_to_json(*exported);
  // The export is indented by two spaces and opens with format and version before the
  // conversation, whose id and title come first.
  EXPECT_TRUE(json.starts_with(
      "{\n  \"format\": \"pavonix-conversation\",\n  \"version\": 1,\n  \"conversation\": {\n    "
      "\"id\": \"conv-1\",\n    \"title\": \"Renamed\",\n"))
      << json;

  // Into a fresh database: everything as it was, ids and times included.
  auto second = open(second_dir_);
  auto copy = import_into(*second, json);
  // Re-exporting the copy gives identical text, so ids, times and the undecodable tool calls all
  // survived.
  EXPECT_EQ(archive_to_json(copy), json);
  auto summary = get_conversation_summary(*second, "conv-1");
  ASSERT_TRUE(summary);
  // updated_at comes from the archive, not the import time; the count of 8 is the seven sample
  // messages plus m7.
  EXPECT_EQ(summary->updated_at, "2024-05-01 09:05:00");
  EXPECT_EQ(summary->message_count, 8);
  // The imported message text is found by search, with "late" matching m5 only.
  EXPECT_EQ(search_messages(*second, "late", 5)->size(), 1u);

  // Into the same database, where the ids are taken: new ids, the same records.
  auto again = import_into(*first, json);
  EXPECT_NE(again.conversation.id, "conv-1");
  EXPECT_EQ(again.conversation.title, "Renamed");
  // Times are kept even when the ids are not.
  EXPECT_EQ(again.conversation.created_at, exported->conversation.created_at);
  EXPECT_EQ(again.conversation.updated_at, exported->conversation.updated_at);
  ASSERT_EQ(again.messages.size(), exported->messages.size());
  for (std::size_t i = 0; i < again.messages.size(); ++i) {
    EXPECT_NE(again.messages[i].id, exported->messages[i].id);
    EXPECT_TRUE(same_records(again.messages[i], exported->messages[i])) << i;
  }
  // The original and the re-import now sit side by side.
  EXPECT_EQ(list_conversations(*first)->size(), 2u);
}

// One taken message id is enough for new ids everywhere, since messages refer to each other
// only by tool call ids, which stay.
TEST_F(ConversationTransfer, OneTakenMessageIdGivesNewIds) {
  auto pool = open(first_dir_);
  ASSERT_TRUE(ensure_conversation(*pool, "other", "chat"));
  // A direct insert gives another conversation the id m4, so exactly one of the archive's ids
  // clashes.
  ASSERT_TRUE(pool->execute(
      "INSERT INTO messages (id, conversation_id, role, content) VALUES ('m4', 'other', 'user', "
      "'mine')"));
  auto copy = import_into(*pool, archive_to_json(sample()));
  EXPECT_NE(copy.conversation.id, "conv-1");
  // Every message id is replaced, not only m4's; the new ones are 36 characters long.
  for (const auto& m : copy.messages) EXPECT_EQ(m.id.size(), 36u) << m.id;
  // messages[3] is m3, whose link to call_1 is unchanged.
  EXPECT_EQ(copy.messages[3].tool_call_id, "call_1");
}

TEST(ConversationImport, RefusalsNameWhatIsWrong) {
  const std::string good = archive_to_json(sample());
  // Replaces the first occurrence only, and fails the case if the text is missing, so each case
  // surely alters the export.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string not_export = "The file is not a Pavonix conversation export";
  const std::string invalid = "The conversation export is not valid: ";
  struct Case {
    std::string text;
    std::string error;
  };
  // The first four lack a recognisable header. The rest are prefixed with a path to the field. For
  // example, the first "role": "user" belongs to m1, giving messages[1]; "late" is m5's content,
  // giving messages[5]; the first tool role is m3's, giving messages[3].
  const std::vector<Case> cases = {
      {"not json", not_export},
      {"[1,2]", not_export},
      {R"({"version":1})", not_export},
      {replaced("pavonix-conversation", "other-app"), not_export},
      {replaced("\"version\": 1", "\"version\": 2"),
       "This conversation export has version 2; this version of Pavonix reads version 1"},
      {replaced("\"version\": 1", "\"version\": \"1\""),
       invalid + "`version`: invalid type: string \"1\", expected i64"},
      {replaced("\"mode\": \"chat\",", ""), invalid + "`conversation.mode`: missing field `mode`"},
      {replaced("\"createdAt\": \"2024-05-01 09:00:00\"", "\"createdAt\": \"yesterday\""),
       invalid +
           "`conversation.createdAt`: `yesterday` is not a time of the form YYYY-MM-DD HH:MM:SS"},
      {replaced("\"title\": null", "\"title\": \"  \""),
       invalid + "`conversation.title`: the title is blank"},
      {replaced("\"id\": \"conv-1\"", "\"id\": \"\""),
       invalid + "`conversation.id`: the id is empty"},
      {replaced("\"role\": \"user\"", "\"role\": \"admin\""),
       invalid +
           "`messages[1].role`: unknown role `admin`: expected one of `system` `user` `assistant` "
           "`tool`"},
      {replaced("\"id\": \"m2\"", "\"id\": \"m1\""),
       invalid + "`messages[2].id`: the id `m1` is used twice"},
      {replaced("\"content\": \"late\"", "\"content\": 5"),
       invalid + "`messages[5].content`: invalid type: integer `5`, expected a string"},
      {replaced("\"role\": \"tool\"", "\"role\": \"tool\", \"role\": \"tool\""),
       invalid + "`messages[3].role`: duplicate field `role`"},
      {R"({"format":"pavonix-conversation","version":1,"conversation":{"id":"c","mode":"chat",)"
       R"("createdAt":"2024-01-01 00:00:00","updatedAt":"2024-01-01 00:00:00"},"messages":{}})",
       invalid + "`messages`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_archive_json(c.text);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error().message, c.error);
    // Every refusal has the same kind, whatever its wording.
    EXPECT_EQ(read.error().kind, ErrorKind::invalid_argument);
  }
}

}  // namespace
}  // namespace pavonix::storage
