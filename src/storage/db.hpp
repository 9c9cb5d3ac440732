// The database file, its connection pool and its schema.
//
// Pool rules: at most 5 connections, opened on demand (the first one at once, so an unusable
// file fails `init_db`); a request waits while all are in use, waiters are served in arrival
// order and give up after 30 s; an idle connection is pinged before reuse and closed instead
// when it has been idle 10 minutes or open 30 minutes. Every connection has foreign keys on, a
// 5 s busy timeout and a cache of up to 100 prepared statements. Every statement commits on its
// own: nothing here opens a transaction.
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

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<void(const Row&)>;

class Pool;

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

class Pool : public std::enable_shared_from_this<Pool> {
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

  // Every row, each turned into a T by `convert`.
  template <class T>
  Result<std::vector<T>> fetch_all(std::string_view sql, SqlParams params,
                                   const std::function<T(const Row&)>& convert) {
    std::vector<T> rows;
    PAVONIX_TRY(query(sql, params, [&](const Row& row) { rows.push_back(convert(row)); }));
    return rows;
  }

  // The first row; a query that yields none fails with the no-rows text.
  template <class T>
  Result<T> fetch_one(std::string_view sql, SqlParams params,
                      const std::function<T(const Row&)>& convert) {
    std::optional<T> first;
    PAVONIX_TRY(query(sql, params, [&](const Row& row) {
      if (!first) first = convert(row);
    }));
    if (!first) return fail(std::string(kNoRowsMessage));
    return std::move(*first);
  }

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

using DbPool = std::shared_ptr<Pool>;

// Opens (creating when needed) "pavonix.db" in `data_dir` and creates the schema.
Result<DbPool> init_db(const std::filesystem::path& data_dir, PoolOptions options = {});

// Creates the four tables and the message index when they are missing; stops at the first
// statement that fails, leaving the ones before it applied.
Result<void> run_migrations(Pool& pool);

// "error returned from database: (code: N) message" for the connection's last error.
Error database_error(sqlite3* db);

}  // namespace pavonix::storage
