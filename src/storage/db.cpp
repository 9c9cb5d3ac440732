#include "storage/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/data_dir.hpp"

namespace pavonix::storage {

namespace {

constexpr std::string_view kDatabaseFileName = "pavonix.db";

// Version 1: the first schema. Its statements create only what is missing, so a database made
// before the schema carried a version (user_version 0, the same tables) is taken over as it is.
const std::vector<std::string_view> kSchemaVersion1 = {
    R"(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    system_prompt TEXT NOT NULL,
    tools_json TEXT NOT NULL,
    parameters_json TEXT,
    tags_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
    R"(CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    title TEXT,
    skill_id TEXT,
    mode TEXT NOT NULL DEFAULT 'chat',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
    R"(CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT,
    tool_calls_json TEXT,
    tool_call_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (conversation_id) REFERENCES conversations(id)
))",
    R"(CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages(conversation_id, created_at))",
};

// Version 2: the tools the user chose to always allow, one row per skill and tool name. A
// deleted skill takes its rows with it.
const std::vector<std::string_view> kSchemaVersion2 = {
    R"(CREATE TABLE tool_permissions (
    skill_id TEXT NOT NULL REFERENCES skills(id) ON DELETE CASCADE,
    tool_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (skill_id, tool_name)
))",
};

// Version 3: finding conversations again. The list pages newest first along an index on
// (updated_at, id); message texts get a full-text index that reads them from `messages` (its
// rowids are the messages' rowids), kept current by triggers and built here for the messages
// stored before.
const std::vector<std::string_view> kSchemaVersion3 = {
    R"(CREATE INDEX idx_conversations_updated ON conversations(updated_at, id))",
    R"(CREATE VIRTUAL TABLE messages_fts USING fts5(
    content,
    content = 'messages',
    content_rowid = 'rowid',
    tokenize = 'unicode61 remove_diacritics 2'
))",
    R"(CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts (rowid, content) VALUES (new.rowid, new.content);
END)",
    R"(CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END)",
    R"(CREATE TRIGGER messages_fts_update AFTER UPDATE ON messages BEGIN
  INSERT INTO messages_fts (messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO messages_fts (rowid, content) VALUES (new.rowid, new.content);
END)",
    R"(INSERT INTO messages_fts (messages_fts) VALUES ('rebuild'))",
};

// Version 4: what an assistant answer brought besides its text. The model's reasoning and how
// long it streamed (milliseconds), and the service's token counts; all null when none came.
const std::vector<std::string_view> kSchemaVersion4 = {
    R"(ALTER TABLE messages ADD COLUMN reasoning TEXT)",
    R"(ALTER TABLE messages ADD COLUMN reasoning_ms INTEGER)",
    R"(ALTER TABLE messages ADD COLUMN prompt_tokens INTEGER)",
    R"(ALTER TABLE messages ADD COLUMN completion_tokens INTEGER)",
    R"(ALTER TABLE messages ADD COLUMN total_tokens INTEGER)",
};

// Version 5: provider profiles. The settings of earlier versions become the first profile,
// "Default" (id `default`, whose key stays in the credential store's `api_key` entry), and it is
// active. Each profile's extra headers are a JSON list of {name, value}; secret-looking ones
// have no value here, theirs is in the credential store. A conversation remembers the profile
// and model it was last sent with; null means the active profile and its model.
const std::vector<std::string_view> kSchemaVersion5 = {
    R"(CREATE TABLE profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    api_base TEXT NOT NULL,
    model TEXT NOT NULL,
    headers_json TEXT NOT NULL DEFAULT '[]',
    active INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
    R"(CREATE UNIQUE INDEX idx_profiles_active ON profiles(active) WHERE active = 1)",
    R"(INSERT INTO profiles (id, name, api_base, model, active, position) VALUES ('default',
    'Default',
    coalesce((SELECT value FROM settings WHERE key = 'api_base'), 'https://api.openai.com/v1'),
    coalesce((SELECT value FROM settings WHERE key = 'model'), 'gpt-4o'), 1, 0))",
    R"(DELETE FROM settings WHERE key IN ('api_base', 'model'))",
    R"(ALTER TABLE conversations ADD COLUMN profile_id TEXT)",
    R"(ALTER TABLE conversations ADD COLUMN model TEXT)",
};

// Version 6: MCP servers. The servers the user configured, one row per server: its object as
// given, the values of its secret members (see mcp::secret_members) left empty, since they live
// in the credential store. The servers the user attached to a conversation (their tools are
// offered in its turns; the rows go with the conversation), and the MCP tools the user chose to
// always allow, known by their server's name and their own.
const std::vector<std::string_view> kSchemaVersion6 = {
    R"(CREATE TABLE mcp_servers (
    name TEXT PRIMARY KEY,
    config_json TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
    R"(CREATE TABLE conversation_mcp_servers (
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    server TEXT NOT NULL,
    PRIMARY KEY (conversation_id, server)
))",
    R"(CREATE TABLE mcp_tool_permissions (
    server TEXT NOT NULL,
    tool TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (server, tool)
))",
};

// Version 7: skills read from the SKILL.md file format keep what the format has beyond a
// Pavonix skill: its licence, compatibility note, metadata (a JSON object of strings, without
// the members that carry Pavonix's own fields) and allowed tools (kept and shown, never acted
// on), and whether files came with it (kept under the data directory by the skill's id).
const std::vector<std::string_view> kSchemaVersion7 = {
    R"(ALTER TABLE skills ADD COLUMN license TEXT)",
    R"(ALTER TABLE skills ADD COLUMN compatibility TEXT)",
    R"(ALTER TABLE skills ADD COLUMN metadata_json TEXT)",
    R"(ALTER TABLE skills ADD COLUMN allowed_tools TEXT)",
    R"(ALTER TABLE skills ADD COLUMN has_files INTEGER NOT NULL DEFAULT 0)",
};

// Version 8: "Always allow" for the tools of skills read from folders, which have no row in
// `skills`: known by the folder's path and the tool's name.
const std::vector<std::string_view> kSchemaVersion8 = {
    R"(CREATE TABLE folder_tool_permissions (
    folder TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (folder, tool_name)
))",
};

ErrorKind kind_of(int extended_code) {
  switch (extended_code & 0xFF) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::conflict;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
      return ErrorKind::unavailable;
    default:
      return ErrorKind::internal;
  }
}

Error error_from_code(sqlite3* db, int rc) {
  // Without a handle (out of memory on open) only the code is known.
  if (db == nullptr) {
    return Error(fmt::format("error returned from database: (code: {}) {}", rc, sqlite3_errstr(rc)),
                 kind_of(rc));
  }
  return database_error(db);
}

// Puts a cached statement back in its initial state however the use of it ended.
struct StatementReset {
  sqlite3_stmt* stmt;
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

Error database_error(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  return Error(fmt::format("error returned from database: (code: {}) {}", code, sqlite3_errmsg(db)),
               kind_of(code));
}

// ---- Row ----

std::optional<std::string> Row::text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::string Row::text_or_empty(int column) const {
  return text(column).value_or(std::string());
}

std::int64_t Row::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Row::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

// ---- Connection ----

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db),
      cache_capacity_(cache_capacity),
      opened_at_(std::chrono::steady_clock::now()),
      last_used_(opened_at_) {}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                     const PoolOptions& options) {
  sqlite3* db = nullptr;
  // Read-write, created when missing. Each connection is used by one thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (db != nullptr) sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    Error error = error_from_code(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  PAVONIX_TRY(conn->execute("PRAGMA foreign_keys = ON"));
  // Deleted rows are overwritten, so a secret that once stood in a row (an API key moved to the
  // credential store) does not linger in free pages of the file.
  PAVONIX_TRY(conn->execute("PRAGMA secure_delete = ON"));
  // WAL is kept in the file; this is per connection, and FULL makes every commit durable.
  PAVONIX_TRY(conn->execute("PRAGMA synchronous = FULL"));
  return conn;
}

Result<sqlite3_stmt*> Connection::prepare_cached(std::string_view sql) {
  auto hit = std::find_if(cache_.begin(), cache_.end(),
                          [&](const auto& entry) { return entry.first == sql; });
  if (hit != cache_.end()) {
    auto entry = std::move(*hit);
    cache_.erase(hit);
    cache_.push_front(std::move(entry));
    return cache_.front().second;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_));
  if (stmt == nullptr) return fail("error returned from database: (code: 21) empty statement");
  if (cache_.size() >= std::max<std::size_t>(cache_capacity_, 1)) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
  cache_.push_front({std::string(sql), stmt});
  return stmt;
}

Result<void> Connection::run(std::string_view sql, SqlParams params, const RowFn* on_row) {
  sqlite3_stmt* stmt = PAVONIX_TRY(prepare_cached(sql));
  StatementReset reset{stmt};
  int index = 1;
  for (const SqlValue& param : params) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else {
            // The text outlives the statement's use (see SqlValue), so SQLite need not copy it.
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        param.value());
    if (rc != SQLITE_OK) return std::unexpected(database_error(db_));
    ++index;
  }
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_ROW) {
      if (on_row) (*on_row)(Row(stmt));
      continue;
    }
    return std::unexpected(database_error(db_));
  }
  return {};
}

Result<std::int64_t> Connection::execute(std::string_view sql, SqlParams params) {
  PAVONIX_TRY(run(sql, params, nullptr));
  return sqlite3_changes64(db_);
}

Result<void> Connection::query(std::string_view sql, SqlParams params, const RowFn& on_row) {
  return run(sql, params, &on_row);
}

bool Connection::ping() {
  return sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

// ---- Pool ----

struct Pool::Waiter {
  std::condition_variable cv;
  std::unique_ptr<Connection> conn;  // handed over by a release
  bool may_open = false;             // or: a slot was freed, open a connection yourself
  bool served() const { return conn != nullptr || may_open; }
};

Pool::Pool(std::filesystem::path file, PoolOptions options)
    : file_(std::move(file)), options_(options) {}

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::open(const std::filesystem::path& file, PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(file, options));
  auto first = PAVONIX_TRY(Connection::open(file, options));
  // Readers then never wait behind a writer (a turn storing messages while the page lists).
  PAVONIX_TRY(first->execute("PRAGMA journal_mode = WAL"));
  std::lock_guard lock(pool->mutex_);
  pool->open_count_ = 1;
  pool->idle_.push_back(std::move(first));
  return pool;
}

bool Pool::expired(const Connection& conn) const {
  auto now = std::chrono::steady_clock::now();
  return now - conn.last_used() >= options_.idle_timeout ||
         now - conn.opened_at() >= options_.max_lifetime;
}

void Pool::free_slot_locked() {
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->may_open = true;  // the slot passes to it; open_count_ stays
    next->cv.notify_one();
  } else {
    --open_count_;
  }
}

Result<PooledConnection> Pool::acquire() {
  auto self = shared_from_this();
  std::unique_lock lock(mutex_);
  std::unique_ptr<Connection> conn;
  bool open_new = false;

  if (waiters_.empty()) {
    while (!idle_.empty() && !conn) {
      auto candidate = std::move(idle_.front());
      idle_.pop_front();
      if (expired(*candidate) || !candidate->ping()) {
        candidate.reset();
        --open_count_;
      } else {
        conn = std::move(candidate);
      }
    }
    if (!conn && open_count_ < options_.max_connections) {
      ++open_count_;
      open_new = true;
    }
  }

  if (!conn && !open_new) {
    // Wait in line; a release hands its connection (or a freed slot) to the first in line.
    Waiter waiter;
    waiters_.push_back(&waiter);
    auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
    if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.served(); })) {
      std::erase(waiters_, &waiter);
      return fail(std::string(kPoolTimeoutMessage), ErrorKind::unavailable);
    }
    if (waiter.conn) {
      conn = std::move(waiter.conn);
    } else {
      open_new = true;
    }
  }
  lock.unlock();

  if (open_new) {
    auto opened = Connection::open(file_, options_);
    if (!opened) {
      std::lock_guard relock(mutex_);
      free_slot_locked();
      return std::unexpected(std::move(opened).error());
    }
    conn = std::move(*opened);
  }
  return PooledConnection(std::move(self), std::move(conn));
}

void Pool::release(std::unique_ptr<Connection> conn) {
  conn->touch();
  std::unique_lock lock(mutex_);
  if (std::chrono::steady_clock::now() - conn->opened_at() >= options_.max_lifetime) {
    free_slot_locked();
    lock.unlock();
    conn.reset();  // close outside the lock
    return;
  }
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->conn = std::move(conn);
    next->cv.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

Result<std::int64_t> Pool::execute(std::string_view sql, SqlParams params) {
  auto conn = PAVONIX_TRY(acquire());
  return conn->execute(sql, params);
}

Result<void> Pool::query(std::string_view sql, SqlParams params, const RowFn& on_row) {
  auto conn = PAVONIX_TRY(acquire());
  return conn->query(sql, params, on_row);
}

// ---- Transaction ----

Result<Transaction> Pool::begin(TransactionMode mode) {
  auto conn = PAVONIX_TRY(acquire());
  PAVONIX_TRY(conn->execute(mode == TransactionMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(std::move(conn));
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // A failed statement inside may already have ended the transaction; ROLLBACK then fails
  // harmlessly.
  if (open_) static_cast<void>(conn_->execute("ROLLBACK"));
}

Result<std::int64_t> Transaction::execute(std::string_view sql, SqlParams params) {
  return conn_->execute(sql, params);
}

Result<void> Transaction::query(std::string_view sql, SqlParams params, const RowFn& on_row) {
  return conn_->query(sql, params, on_row);
}

Result<void> Transaction::commit() {
  PAVONIX_TRY(conn_->execute("COMMIT"));
  open_ = false;
  return {};
}

// ---- schema ----

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = {
      {1, kSchemaVersion1}, {2, kSchemaVersion2}, {3, kSchemaVersion3}, {4, kSchemaVersion4},
      {5, kSchemaVersion5}, {6, kSchemaVersion6}, {7, kSchemaVersion7}, {8, kSchemaVersion8},
  };
  return list;
}

int latest_schema_version() {
  return migrations().back().version;
}

Result<int> schema_version(Pool& pool) {
  return pool.fetch_one<int>("PRAGMA user_version", {},
                             [](const Row& row) { return static_cast<int>(row.integer(0)); });
}

namespace {

Result<int> version_in(Transaction& tx) {
  return tx.fetch_one<int>("PRAGMA user_version", {},
                           [](const Row& row) { return static_cast<int>(row.integer(0)); });
}

// One migration and its version number together; another process that got there first makes
// it a no-op.
Result<void> apply(Pool& pool, const Migration& migration) {
  auto tx = PAVONIX_TRY(pool.begin(TransactionMode::immediate));
  if (PAVONIX_TRY(version_in(tx)) >= migration.version) return {};
  for (std::string_view statement : migration.statements) PAVONIX_TRY(tx.execute(statement));
  PAVONIX_TRY(tx.execute(fmt::format("PRAGMA user_version = {}", migration.version)));
  return tx.commit();
}

}  // namespace

Result<void> run_migrations(Pool& pool, const std::vector<Migration>& list) {
  const int current = PAVONIX_TRY(schema_version(pool));
  const int newest = list.empty() ? 0 : list.back().version;
  if (current > newest) {
    return fail(fmt::format(
        "The database was written by a newer version of Pavonix (schema version {}; this version "
        "knows up to {}). Update Pavonix to open it.",
        current, newest));
  }
  for (const Migration& migration : list) {
    if (migration.version > current) PAVONIX_TRY(apply(pool, migration));
  }
  return {};
}

Result<void> run_migrations(Pool& pool) {
  return run_migrations(pool, migrations());
}

std::vector<std::string> database_file_names() {
  const std::string db(kDatabaseFileName);
  return {db, db + "-wal", db + "-shm", db + "-journal"};
}

Result<DbPool> init_db(const std::filesystem::path& data_dir, PoolOptions options) {
  // A folder or file that cannot be created shows up as the open error below.
  static_cast<void>(platform::create_private_folder(data_dir));
  static_cast<void>(platform::create_private_file(data_dir / kDatabaseFileName));
  auto pool = PAVONIX_TRY(Pool::open(data_dir / kDatabaseFileName, options));
  PAVONIX_TRY(run_migrations(*pool));
  return pool;
}

}  // namespace pavonix::storage
