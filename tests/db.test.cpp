#include "storage/db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace pavonix::storage {
namespace {

using test::TempDir;

// Lists each schema object except SQLite's own sqlite_ ones as "type name", sorted by name. A
// failed query becomes the single entry "query failed", so the comparison fails and shows why.
std::vector<std::string> schema_of(Pool& pool) {
  auto rows = pool.fetch_all<std::string>(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name",
      {}, [](const Row& row) { return row.text_or_empty(0); });
  return rows.value_or(std::vector<std::string>{"query failed"});
}

// Waits (without a time limit of its own; CTest bounds the test) until `done` holds.
template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The directory and its missing parents a/b are created together. The expected list is sorted by
// object name, which is why the indexes and triggers sit among the tables. It holds 21 entries,
// and SecondStartKeepsRowsAndSchema checks that same count.
TEST(Database, FirstStartCreatesDirectoryFileAndSchema) {
  TempDir tmp;
  auto dir = tmp / "a/b/com.pavonix.app";
  auto pool = init_db(dir);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "pavonix.db"));
  EXPECT_EQ(schema_of(**pool), (std::vector<std::string>{"table conversation_mcp_servers",
                                                         "table conversations",
                                                         "table folder_tool_permissions",
                                                         "index idx_conversations_updated",
                                                         "index idx_messages_conversation",
                                                         "index idx_profiles_active",
                                                         "table mcp_servers",
                                                         "table mcp_tool_permissions",
                                                         "table messages",
                                                         "table messages_fts",
                                                         "table messages_fts_config",
                                                         "table messages_fts_data",
                                                         "trigger messages_fts_delete",
                                                         "table messages_fts_docsize",
                                                         "table messages_fts_idx",
                                                         "trigger messages_fts_insert",
                                                         "trigger messages_fts_update",
                                                         "table profiles",
                                                         "table settings",
                                                         "table skills",
                                                         "table tool_permissions"}));
  // Skills keep what the SKILL.md format brings besides name, description and instructions.
  auto columns = (*pool)->fetch_one<std::string>(
      "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('skills') ORDER BY "
      "cid)",
      {}, [](const Row& r) { return r.text_or_empty(0); });
  // The names are read in cid order, which is declaration order. A column added anywhere but at
  // the end changes this string, not just its length.
  EXPECT_EQ(columns.value_or(""),
            "id,name,description,version,system_prompt,tools_json,parameters_json,tags_json,"
            "created_at,updated_at,license,compatibility,metadata_json,allowed_tools,has_files");
  // Every table starts empty.
  auto rows = (*pool)->fetch_one<std::int64_t>(
      "SELECT (SELECT count(*) FROM settings) + (SELECT count(*) FROM skills) + "
      "(SELECT count(*) FROM conversations) + (SELECT count(*) FROM messages)",
      {}, [](const Row& r) { return r.integer(0); });
  // The sum of four counts is 0 only when each count is 0. value_or(-1) makes a failed query fail
  // the check rather than pass as zero.
  EXPECT_EQ(rows.value_or(-1), 0);
}

// The inner scope destroys the first pool before the same directory is opened again. The row
// survives and there are still 21 schema objects, so opening an existing file neither empties it
// nor adds duplicate objects.
TEST(Database, SecondStartKeepsRowsAndSchema) {
  TempDir tmp;
  {
    auto pool = init_db(tmp.path());
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->execute("INSERT INTO settings (key, value) VALUES ('model', 'm')"));
  }
  auto pool = init_db(tmp.path());
  ASSERT_TRUE(pool) << pool.error().message;
  auto value = (*pool)->fetch_one<std::string>("SELECT value FROM settings WHERE key = 'model'", {},
                                               [](const Row& r) { return r.text_or_empty(0); });
  EXPECT_EQ(value.value_or(""), "m");
  EXPECT_EQ(schema_of(**pool).size(), 21u);
}

// The error text carries SQLite's result code and message. Code 26 comes from a file of 4096 'x'
// bytes. Code 14 comes when the data directory path is a plain file, so no database file can be
// made beneath it.
TEST(Database, OpenFailuresCarryTheDatabaseText) {
  TempDir tmp;
  // A file that is not a database.
  test::write_file_bytes(tmp / "pavonix.db", std::string(4096, 'x'));
  auto not_db = init_db(tmp.path());
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().message,
            "error returned from database: (code: 26) file is not a database");

  // A plain file where the data directory should be.
  test::write_file_bytes(tmp / "plain", "x");
  auto no_dir = init_db(tmp / "plain");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message,
            "error returned from database: (code: 14) unable to open database file");
}

TEST(Database, ForeignKeysAndBusyTimeoutHoldOnEveryConnection) {
  TempDir tmp;
  auto pool = init_db(tmp.path());
  ASSERT_TRUE(pool);
  // Hold two connections at once so both the first and a newly opened one are checked.
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  for (auto* conn : {&*a, &*b}) {
    std::vector<std::int64_t> settings;
    for (const char* pragma :
         {"PRAGMA foreign_keys", "PRAGMA busy_timeout", "PRAGMA synchronous"}) {
      ASSERT_TRUE(
          (*conn)->query(pragma, {}, [&](const Row& r) { settings.push_back(r.integer(0)); }));
    }
    EXPECT_EQ(settings, (std::vector<std::int64_t>{1, 5000, 2})) << "2: synchronous FULL";
    auto orphan = (*conn)->execute(
        "INSERT INTO messages (id, conversation_id, role) VALUES ('m', 'missing', 'user')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message,
              "error returned from database: (code: 787) FOREIGN KEY constraint failed");
    EXPECT_EQ(orphan.error().kind, ErrorKind::conflict);
  }
}

// With no transaction each execute commits on its own. The duplicate key is refused with code 1555
// as a conflict, and the first value '1' stays.
TEST(Database, FailedStatementLeavesEarlierOnesCommitted) {
  TempDir tmp;
  auto pool = init_db(tmp.path());
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->execute("INSERT INTO settings (key, value) VALUES ('a', '1')"));
  auto dup = (*pool)->execute("INSERT INTO settings (key, value) VALUES ('a', '2')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message,
            "error returned from database: (code: 1555) UNIQUE constraint failed: settings.key");
  EXPECT_EQ(dup.error().kind, ErrorKind::conflict);
  auto value = (*pool)->fetch_one<std::string>("SELECT value FROM settings WHERE key = 'a'", {},
                                               [](const Row& r) { return r.text_or_empty(0); });
  EXPECT_EQ(value.value_or(""), "1");
}

// Returns the first column of a one-row query as text, or "failed: " plus the error message, so a
// mismatch prints the reason.
std::string text_of(Pool& pool, std::string_view sql) {
  auto value =
      pool.fetch_one<std::string>(sql, {}, [](const Row& r) { return r.text_or_empty(0); });
  return value ? *value : "failed: " + value.error().message;
}

TEST(Database, NewFileIsInWalModeAtTheLatestVersion) {
  TempDir tmp;
  auto pool = init_db(tmp.path());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(text_of(**pool, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(schema_version(**pool), latest_schema_version());
}

// A copy of a database written by the version before schema versions existed (user_version 0):
// a skill, settings, and a chat whose second message calls a tool.
TEST(Database, OpensAFileWrittenBeforeSchemaVersionsAndKeepsItsRows) {
  // The fixture is copied so the checked-in file is never changed. init_db must bring the copy to
  // the latest schema version in WAL mode and keep its rows.
  TempDir tmp;
  std::filesystem::copy_file(std::filesystem::path(PAVONIX_TEST_FIXTURES) / "version1.db",
                             tmp / "pavonix.db");
  auto pool = init_db(tmp.path());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(schema_version(**pool), latest_schema_version());
  EXPECT_EQ(text_of(**pool, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(**pool, "SELECT name FROM skills"), "Disk Usage");
  // Its settings are the first profile's now.
  EXPECT_EQ(text_of(**pool, "SELECT name || ' ' || model || ' ' || active FROM profiles"),
            "Default fixture-model 1");
  // rowid breaks ties between messages with the same created_at, so the order is fixed: user,
  // assistant, tool, assistant, user, assistant.
  EXPECT_EQ(text_of(**pool,
                    "SELECT group_concat(role, ',') FROM (SELECT role FROM messages "
                    "ORDER BY created_at, rowid)"),
            "user,assistant,tool,assistant,user,assistant");
  EXPECT_EQ(text_of(**pool, "PRAGMA integrity_check"), "ok");
}

// Pool::open gives a bare file with no schema. Migration 3 fails on its second statement after its
// first has run. Version 2 and the absence of table c show that a migration's statements and its
// version step are kept or dropped together.
TEST(Database, MigrationsApplyInOrderEachWholeOrNotAtAll) {
  TempDir tmp;
  auto pool = Pool::open(tmp / "m.db");
  ASSERT_TRUE(pool);
  const std::vector<Migration> list = {
      {1, {"CREATE TABLE a (x TEXT)"}},
      {2, {"CREATE TABLE b (x TEXT)", "INSERT INTO b VALUES ('two')"}},
      {3, {"CREATE TABLE c (x TEXT)", "INSERT INTO missing VALUES (1)"}},  // fails half-way
  };
  auto failed = run_migrations(**pool, list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "error returned from database: (code: 1) no such table: missing");
  EXPECT_EQ(schema_version(**pool), 2);
  EXPECT_EQ(schema_of(**pool), (std::vector<std::string>{"table a", "table b"}))
      << "the failed migration left nothing behind";

  // Once mended, only the missing step runs; running again changes nothing.
  const std::vector<Migration> mended = {list[0], list[1], {3, {"CREATE TABLE c (x TEXT)"}}};
  ASSERT_TRUE(run_migrations(**pool, mended));
  ASSERT_TRUE(run_migrations(**pool, mended));
  EXPECT_EQ(schema_version(**pool), 3);
  EXPECT_EQ(text_of(**pool, "SELECT count(*) FROM b"), "1");

  // A file from a newer program is refused, not altered.
  auto newer = run_migrations(**pool, {list[0]});
  // The stored version 3 and the highest known version 1 both appear in the message.
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message,
            "The database was written by a newer version of Pavonix (schema version 3; this "
            "version knows up to 1). Update Pavonix to open it.");
}

// Destroying a transaction without commit rolls it back. A failed statement inside a transaction
// does not spoil it: 'kept' still commits after the duplicate-key error. Afterwards one open
// connection shows the transaction gave its connection back. fetch_one with no matching row
// returns not_found, not an empty string.
TEST(Database, TransactionsCommitWholeAndRollBackUnlessCommitted) {
  TempDir tmp;
  auto pool = init_db(tmp.path());
  ASSERT_TRUE(pool);
  {
    auto tx = (*pool)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO settings (key, value) VALUES ('dropped', '1')"));
    // Destroyed without commit: rolled back.
  }
  {
    auto tx = (*pool)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO settings (key, value) VALUES ('kept', '1')"));
    auto dup = tx->execute("INSERT INTO settings (key, value) VALUES ('kept', '2')");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind, ErrorKind::conflict);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(text_of(**pool, "SELECT group_concat(key) FROM settings"), "kept");
  EXPECT_EQ((*pool)->open_connections(), 1u) << "a transaction gives its connection back";

  auto none = (*pool)->fetch_one<std::string>("SELECT key FROM settings WHERE key = 'x'", {},
                                              [](const Row& r) { return r.text_or_empty(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::not_found);
}

// Five acquires open five connections. Two threads then block. The test waits for waiting() to
// reach 1 before starting the second thread, which fixes their arrival order. Each connection
// handed back goes to the first in line. open_connections stays at 5, so waiters get returned
// connections rather than new ones.
TEST(Pool, FiveConnectionsWorkAtOnceAndASixthWaitsItsTurn) {
  TempDir tmp;
  auto opened = init_db(tmp.path());
  ASSERT_TRUE(opened);
  auto pool = *opened;

  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error().message;
    // Each of the five can run a statement while the others are out.
    ASSERT_TRUE((*conn)->execute("SELECT 1"));
    held.push_back(std::move(*conn));
  }
  EXPECT_EQ(pool->open_connections(), 5u);

  // Two more requests queue up; the first in line is served first.
  std::vector<int> served;
  std::mutex served_mutex;
  // Copies the list under the mutex, so polling never reads while a request thread appends.
  auto served_now = [&] {
    std::lock_guard lock(served_mutex);
    return served;
  };
  std::atomic<bool> let_go{false};
  // Each request keeps its connection until let_go is set. Because of that, the second waiter can
  // only be served by the test's second release.
  auto request = [&](int who) {
    auto conn = pool->acquire();
    if (!conn) return;
    {
      std::lock_guard lock(served_mutex);
      served.push_back(who);
    }
    // Keep it, so the second waiter needs a second release by the test.
    wait_until([&] { return let_go.load(); });
  };
  {
    std::jthread first(request, 1);
    wait_until([&] { return pool->waiting() == 1; });
    std::jthread second(request, 2);
    wait_until([&] { return pool->waiting() == 2; });

    held.pop_back();  // returns one connection: it goes to the first in line
    wait_until([&] { return served_now().size() == 1; });
    EXPECT_EQ(pool->waiting(), 1u);
    held.pop_back();
    wait_until([&] { return served_now().size() == 2; });
    // This must be set before the scope ends, because the jthread destructors join. The threads
    // would never finish while still waiting.
    let_go = true;
  }
  EXPECT_EQ(served, (std::vector<int>{1, 2}));
  EXPECT_EQ(pool->open_connections(), 5u);  // never more than five
}

// With all five connections out and a 20 ms limit, the sixth acquire fails. waiting() is back at
// 0, so a timed-out request does not stay in the queue. The last line pins the default limit at 30
// seconds.
TEST(Pool, GivesUpWhenNoConnectionIsReturnedInTime) {
  TempDir tmp;
  PoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(20);
  auto pool = init_db(tmp.path(), options);
  ASSERT_TRUE(pool);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) held.push_back(std::move(*(*pool)->acquire()));
  auto sixth = (*pool)->acquire();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ((*pool)->waiting(), 0u);
  EXPECT_EQ(PoolOptions{}.acquire_timeout, std::chrono::seconds(30));
}

// With max_lifetime at 0, every connection has expired by the time it is returned. The pool closes
// it, so the count drops to 0, and the next execute opens a fresh one.
TEST(Pool, ExpiredConnectionsAreClosedInsteadOfReused) {
  TempDir tmp;
  PoolOptions options;
  options.max_lifetime = std::chrono::milliseconds(0);
  auto pool = init_db(tmp.path(), options);
  ASSERT_TRUE(pool);
  {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ((*pool)->open_connections(), 1u);
  }
  // Past its lifetime, the returned connection was closed rather than kept.
  EXPECT_EQ((*pool)->open_connections(), 0u);
  EXPECT_TRUE((*pool)->execute("SELECT 1"));  // and a new one opens on demand
}

}  // namespace
}  // namespace pavonix::storage
