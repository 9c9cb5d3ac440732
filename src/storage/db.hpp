// The database file, its connection pool and its schema.
//
// Pool rules: at most 5 connections, opened on demand (the first one at once, so an unusable
// file fails `init_db`); a request waits while all are in use, waiters are served in arrival
// order and give up after 30 s; an idle connection is pinged before reuse and closed instead
// when it has been idle 10 minutes or open 30 minutes. Every connection has foreign keys on, a
// 5 s busy timeout, a cache of up to 100 prepared statements and `synchronous` at FULL; the file
// is in WAL journal mode, so reads never wait behind a write. A change of several statements
// runs in one Transaction; a single statement commits on its own.
//
// The schema carries its version in `PRAGMA user_version` and grows by numbered migrations,
// applied in order, each in a transaction of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pavonix::storage {

inline constexpr std::string_view kNoRowsMessage =
    "no rows returned by a query that expected to return at least one row";
inline constexpr std::string_view kPoolTimeoutMessage =
    "pool timed out while waiting for an open connection";

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  std::size_t statement_cache_capacity = 100;
};

// A statement parameter. Text is borrowed: it must outlive the call it is passed to.
class SqlValue {
 public:
  SqlValue(std::nullptr_t) {}
  SqlValue(std::int64_t v) : value_(v) {}
  SqlValue(int v) : value_(static_cast<std::int64_t>(v)) {}
  SqlValue(std::string_view v) : value_(v) {}
  SqlValue(const std::string& v) : value_(std::string_view(v)) {}
  SqlValue(const char* v) : value_(std::string_view(v)) {}
  SqlValue(const std::optional<std::string>& v) {
    if (v) value_ = std::string_view(*v);
  }
  SqlValue(const std::optional<std::int64_t>& v) {
    if (v) value_ = *v;
  }

  const std::variant<std::monostate, std::int64_t, std::string_view>& value() const {
    return value_;
  }

 private:
  std::variant<std::monostate, std::int64_t, std::string_view> value_;
};

using SqlParams = std::initializer_list<SqlValue>;

// One result row, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // The column as text; nullopt for SQL NULL.
  std::optional<std::string> text(int column) const;
  // The column as text; "" for SQL NULL.
  std::string text_or_empty(int column) const;
  std::int64_t integer(int column) const;
  // The column as an integer; nullopt for SQL NULL.
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<void(const Row&)>;

class Pool;

// Row helpers for anything that runs statements (the pool, a transaction).
template <class Self>
class Queries {
 public:
  // Every row, each turned into a T by `convert`.
  template <class T>
  Result<std::vector<T>> fetch_all(std::string_view sql, SqlParams params,
                                   const std::function<T(const Row&)>& convert) {
    std::vector<T> rows;
    PAVONIX_TRY(self().query(sql, params, [&](const Row& row) { rows.push_back(convert(row)); }));
    return rows;
  }

  // The first row; a query that yields none fails with the no-rows text (kind not found).
  template <class T>
  Result<T> fetch_one(std::string_view sql, SqlParams params,
                      const std::function<T(const Row&)>& convert) {
    std::optional<T> first;
    PAVONIX_TRY(self().query(sql, params, [&](const Row& row) {
      if (!first) first = convert(row);
    }));
    if (!first) return fail(std::string(kNoRowsMessage), ErrorKind::not_found);
    return std::move(*first);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// One open SQLite connection with its prepared-statement cache.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file,
                                                  const PoolOptions& options);

  // Runs one statement; answers the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, SqlParams params = {});
  // Runs one statement and calls `on_row` for each row it yields.
  Result<void> query(std::string_view sql, SqlParams params, const RowFn& on_row);
  // A cheap round trip that shows the connection still works.
  bool ping();

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = std::chrono::steady_clock::now(); }

 private:
  explicit Connection(sqlite3* db, std::size_t cache_capacity);
  Result<sqlite3_stmt*> prepare_cached(std::string_view sql);
  Result<void> run(std::string_view sql, SqlParams params, const RowFn* on_row);

  sqlite3* db_;
  std::size_t cache_capacity_;
  // Most recently used first; small enough that a linear scan beats hashing.
  std::deque<std::pair<std::string, sqlite3_stmt*>> cache_;
  std::chrono::steady_clock::time_point opened_at_;
  std::chrono::steady_clock::time_point last_used_;
};

// A connection on loan from the pool; it goes back when this handle is destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Transaction;

enum class TransactionMode {
  deferred,   // takes the write lock at the first write; for reads that must agree
  immediate,  // takes the write lock at once; for read-then-write changes
};

class Pool : public std::enable_shared_from_this<Pool>, public Queries<Pool> {
 public:
  // Creates the pool and opens its first connection, so a file that cannot be opened fails here.
  static Result<std::shared_ptr<Pool>> open(const std::filesystem::path& file,
                                            PoolOptions options = {});
  ~Pool();

  // A connection, waiting (in arrival order) while all are in use.
  Result<PooledConnection> acquire();

  // One statement on a pooled connection; answers the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, SqlParams params = {});
  Result<void> query(std::string_view sql, SqlParams params, const RowFn& on_row);
  // A transaction on one pooled connection; see Transaction.
  Result<Transaction> begin(TransactionMode mode = TransactionMode::immediate);

  std::size_t open_connections() const;
  // Requests waiting for a connection right now.
  std::size_t waiting() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct Waiter;

  Pool(std::filesystem::path file, PoolOptions options);
  void release(std::unique_ptr<Connection> conn);
  bool expired(const Connection& conn) const;
  // Gives up one connection slot: to the first waiter, which may then open a connection itself.
  void free_slot_locked();

  std::filesystem::path file_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::deque<Waiter*> waiters_;
  std::size_t open_count_ = 0;
};

// Statements on one connection that take effect together: `commit` makes them durable, and a
// transaction that is destroyed without a successful commit is rolled back. The connection
// returns to the pool when the transaction ends.
class Transaction : public Queries<Transaction> {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<std::int64_t> execute(std::string_view sql, SqlParams params = {});
  Result<void> query(std::string_view sql, SqlParams params, const RowFn& on_row);
  Result<void> commit();

 private:
  friend class Pool;
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
  bool open_ = true;
};

using DbPool = std::shared_ptr<Pool>;

// One step of the schema. Migrations are append-only and numbered in the order they land:
// a database at version N has had migrations 1 to N applied.
struct Migration {
  int version;
  std::vector<std::string_view> statements;
};

// Every migration, in order.
const std::vector<Migration>& migrations();
// The version the newest migration brings a database to.
int latest_schema_version();

// Opens (creating when needed) "pavonix.db" in `data_dir`, in WAL mode, and brings its schema
// up to date. A missing `data_dir` is created with mode 0700 and a new database file with mode
// 0600; SQLite gives the files it keeps beside it (WAL, shared memory, journal) the database's
// mode.
Result<DbPool> init_db(const std::filesystem::path& data_dir, PoolOptions options = {});

// The names of the database file and of the files SQLite keeps beside it.
std::vector<std::string> database_file_names();

// Applies every migration newer than the database's `user_version`, each in a transaction of
// its own that also sets the version; stops at the first failure, leaving the versions before
// it applied. A database newer than this program knows is refused.
Result<void> run_migrations(Pool& pool);
// The same with another list (tests).
Result<void> run_migrations(Pool& pool, const std::vector<Migration>& list);

// The database's `user_version`.
Result<int> schema_version(Pool& pool);

// "error returned from database: (code: N) message" for the connection's last error, of the
// kind its code means: a constraint is a conflict, a busy or unopenable file is unavailable.
Error database_error(sqlite3* db);

}  // namespace pavonix::storage
