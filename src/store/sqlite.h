// A small RAII layer over the SQLite C library.
//
//   Connection   one sqlite3 handle, configured on open (WAL, foreign keys,
//                synchronous NORMAL, a lock held elsewhere retried every
//                millisecond for up to 5 s), with a cache of prepared
//                statements keyed by their SQL text.
//   Statement    a prepared statement checked out of that cache; binds values
//                by position and is reset (bindings cleared) when it goes away.
//   Row          the current result row of a stepped statement.
//   Querier      "something that can run a statement": the shared Database,
//                an open Transaction, or a bare Connection. Repositories are
//                written once against Querier and work on all three.
//   Transaction  BEGIN IMMEDIATE on one connection; rolled back on
//                destruction unless committed.
//
// Values are only ever bound as parameters; no helper here splices a value
// into SQL text.
//
// Thread-safety: a Connection, its Statements and Rows belong to one thread at
// a time (the pool in database.h hands each connection to one user at a
// time). A Transaction is likewise used by one thread. Querier methods of the
// shared Database, and LastLockWait, are safe to call from any thread.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/string_map.h"
#include "base/time.h"

namespace fernlow::store {

class Connection;

// The error of the last failed call on `db`, carrying SQLite's own message
// ("UNIQUE constraint failed: users.email", "database is locked", ...).
// A refused row (SQLITE_CONSTRAINT, whichever constraint) is a Constraint
// error, a full database or disk (SQLITE_FULL) NoSpace, anything else
// Internal.
Error SqliteError(sqlite3* db);
// The same for a result code and message that did not come from the handle
// (sqlite3_exec's own message, a failed open).
Error SqliteError(int code, std::string message);

// When a connection of this process last found a lock held by another
// connection and was waiting for it (every connection retries once a
// millisecond for up to 5 s, then fails with "database is locked"); the
// clock's epoch when none ever waited. A long run of write transactions
// reads it to tell whether other writers queue behind it.
std::chrono::steady_clock::time_point LastLockWait();

// A row refused because its key or a unique index already holds its values:
// a Constraint error whose SQLite code is SQLITE_CONSTRAINT_UNIQUE or
// SQLITE_CONSTRAINT_PRIMARYKEY.
bool IsUniqueViolation(const Error& e);
// A row refused because a value it refers to through a foreign key is not
// there (SQLITE_CONSTRAINT_FOREIGNKEY).
bool IsForeignKeyViolation(const Error& e);

// A value for an argument list assembled at run time (queries whose WHERE
// clause depends on the filters given). Timestamps are kept as their bind text.
class SqlValue {
 public:
  SqlValue() = default;  // NULL
  SqlValue(std::nullopt_t) {}
  SqlValue(std::string v) : v_(std::move(v)) {}
  SqlValue(std::string_view v) : v_(std::string(v)) {}
  SqlValue(const char* v) : v_(std::string(v)) {}
  SqlValue(bool v) : v_(int64_t{v ? 1 : 0}) {}
  SqlValue(int v) : v_(int64_t{v}) {}
  SqlValue(int64_t v) : v_(v) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(const Timestamp& t) : v_(FormatDbTime(t)) {}
  SqlValue(const std::optional<std::string>& v) {
    if (v) v_ = *v;
  }

  const std::variant<std::monostate, int64_t, double, std::string>& Value() const { return v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string> v_;
};
using SqlArgs = std::vector<SqlValue>;

// A list of texts bound as one parameter: their JSON array, which the
// statement reads with json_each(?), so that one prepared statement serves
// lists of any length.
std::string JsonTextList(std::span<const std::string> texts);

// The current row of a statement. Valid until the statement is stepped again
// or released. Column indexes start at 0.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int ColumnCount() const;
  bool IsNull(int col) const;
  // NULL reads as the empty text.
  std::string Text(int col) const;
  // NULL reads as absent; an empty text stays an empty text.
  std::optional<std::string> OptText(int col) const;
  int64_t Int64(int col) const;
  double Real(int col) const;
  // Any non-zero integer is true.
  bool Boolean(int col) const;
  // A DATETIME column: text goes through ParseDbTime; an integer is taken as
  // Unix seconds (milliseconds when beyond ±1e12, the way some writers store
  // them), a real as Unix seconds with a fraction, both in UTC; NULL gives
  // the zero timestamp.
  Timestamp Time(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// A prepared statement borrowed from its connection's cache. Move-only. On
// destruction it is reset and its bindings cleared, ready for the next user.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds the arguments to parameters 1..n in order. Accepted: texts
  // (std::string, std::string_view, const char*), std::optional of a text or
  // a Timestamp (absent → NULL), std::nullopt / nullptr (NULL), bool (1/0),
  // integers, double, Timestamp (FormatDbTime text), SqlValue, and a
  // std::vector of any of these, which fills one parameter per element. The
  // number of values must equal the statement's parameter count (?NNN
  // parameters count up to their highest number).
  template <typename... Args>
  Status Bind(const Args&... args);

  // Runs to the next row: true when a row is ready (read it with CurrentRow()),
  // false when the statement is done.
  Result<bool> Step();
  Row CurrentRow() const { return Row(stmt_); }
  // Steps until done, discarding any rows.
  Status Exec();
  // Rows changed by the last completed INSERT, UPDATE or DELETE on this
  // statement's connection.
  int64_t Changes() const;

  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool* busy) : stmt_(stmt), db_(db), busy_(busy) {}

  Status BindNext(int& index, const SqlValue& v);
  template <typename T>
  Status BindOne(int& index, const T& v);
  Status BindText(int& index, std::string_view v);
  Status BindNull(int& index);
  Status BindInt64(int& index, int64_t v);
  Status BindDouble(int& index, double v);
  Status CheckCount(size_t given) const;

  sqlite3_stmt* stmt_;
  sqlite3* db_;
  bool* busy_;  // the cache entry's in-use flag; null for an uncached statement
};

// A connection handed out for the duration of one operation: either leased
// from a pool (returned on destruction) or borrowed (a transaction's own
// connection, a bare Connection), in which case destruction does nothing.
class ConnectionHome;
class ConnectionLease {
 public:
  static ConnectionLease Borrow(Connection& conn) { return ConnectionLease(&conn); }
  ConnectionLease(std::unique_ptr<Connection> conn, std::shared_ptr<ConnectionHome> home);
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ~ConnectionLease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection* Get() const { return conn_; }

 private:
  // Defined where Connection is complete: a constructor may destroy owned_.
  explicit ConnectionLease(Connection* conn);
  void Release();

  Connection* conn_ = nullptr;
  std::unique_ptr<Connection> owned_;
  std::shared_ptr<ConnectionHome> home_;
};

// Where a leased connection goes back to (the pool).
class ConnectionHome {
 public:
  virtual ~ConnectionHome() = default;
  virtual void CheckIn(std::unique_ptr<Connection> conn) = 0;
};

namespace detail {
struct DeduceRowType {};
template <typename T>
struct UnwrapResult {
  using type = T;
};
template <typename T>
struct UnwrapResult<Result<T>> {
  using type = T;
};
// The record type a row reader yields: T, or the T of a Result<T> reader.
template <typename Explicit, typename Read>
using RowType =
    std::conditional_t<std::is_same_v<Explicit, DeduceRowType>,
                       typename UnwrapResult<std::remove_cvref_t<std::invoke_result_t<Read&, const Row&>>>::type,
                       Explicit>;
}  // namespace detail

// Runs statements on some connection. Every method takes the SQL text and the
// positional arguments (see Statement::Bind) and returns SQLite's error text
// unchanged on failure.
//
//   auto user = q.QueryOne("SELECT id, email FROM users WHERE id = ?",
//                          [](const Row& r) { return User{r.Text(0), r.Text(1)}; }, id);
//
// A row reader takes `const Row&` and returns the record, or a Result of it
// when reading can fail.
class Querier {
 public:
  virtual ~Querier() = default;

  // A connection to run on for the length of one operation.
  virtual Result<ConnectionLease> Acquire() = 0;

  // Runs a statement to completion.
  template <typename... Args>
  Status Exec(std::string_view sql, const Args&... args);

  // Runs a statement to completion and returns the number of rows it changed.
  template <typename... Args>
  Result<int64_t> ExecChanges(std::string_view sql, const Args&... args);

  // The first row read by `read`, or NotFoundError() ("sql: no rows in
  // result set") when there is none.
  template <typename T = detail::DeduceRowType, typename Read, typename... Args>
  Result<detail::RowType<T, Read>> QueryOne(std::string_view sql, Read&& read, const Args&... args);

  // Every row read by `read`; no rows give an empty vector.
  template <typename T = detail::DeduceRowType, typename Read, typename... Args>
  Result<std::vector<detail::RowType<T, Read>>> QueryAll(std::string_view sql, Read&& read, const Args&... args);

  // The integer in the first column of the first row (COUNT(*) and the
  // like); not found when there is no row.
  template <typename... Args>
  Result<int64_t> QueryInt64(std::string_view sql, const Args&... args);

  // The text in the first column of the first row.
  template <typename... Args>
  Result<std::string> QueryText(std::string_view sql, const Args&... args);
};

// One SQLite connection. Move-only through unique_ptr; closes on destruction.
class Connection final : public Querier {
 public:
  // Opens (creating if missing) the database file and applies the per-
  // connection settings. Errors carry SQLite's message.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<ConnectionLease> Acquire() override { return ConnectionLease::Borrow(*this); }

  // The cached statement for `sql`, prepared on first use. The text must hold
  // one statement. When the cached one is in use (a nested query with the
  // same text), a fresh uncached statement is returned instead.
  Result<Statement> Prepare(std::string_view sql);

  // Runs a text of several statements that take no parameters (schema
  // changes, BEGIN/COMMIT). Not cached.
  Status ExecScript(std::string_view sql);

  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* Handle() const { return db_; }
  const std::string& Path() const { return path_; }

  // Bound on the statement cache: statements built from a variable number of
  // placeholders (IN lists) would otherwise accumulate.
  static constexpr size_t kMaxCachedStatements = 256;

 private:
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  void EvictIdleStatements();

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };

  sqlite3* db_;
  std::string path_;
  // When the wait for a lock held elsewhere began (the busy handler's).
  std::chrono::steady_clock::time_point busySince_;
  // Node-based map: entries do not move, so a Statement may point at its
  // entry's busy flag while other entries are added.
  StringMap<CachedStatement> cache_;
};

// An open transaction on one connection, begun with BEGIN IMMEDIATE so that
// it takes the write lock up front (waiting up to the busy timeout) instead
// of failing on a lock upgrade half-way. Move-only. Destroying it without
// Commit() rolls it back. After Commit() or Rollback() the connection goes
// back to where it came from, and Acquire() fails.
class Transaction final : public Querier {
 public:
  static Result<Transaction> Begin(ConnectionLease lease);
  Transaction(Transaction&& other) noexcept : lease_(std::move(other.lease_)) { other.lease_.reset(); }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  Result<ConnectionLease> Acquire() override;
  Status Commit();
  Status Rollback();
  bool Active() const { return lease_.has_value(); }

 private:
  explicit Transaction(ConnectionLease lease) : lease_(std::move(lease)) {}
  std::optional<ConnectionLease> lease_;
};

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

template <typename T>
Status Statement::BindOne(int& index, const T& v) {
  if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return BindNull(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return BindInt64(index, v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) < sizeof(int64_t) || std::is_signed_v<T>, "bind unsigned 64-bit values explicitly");
    return BindInt64(index, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return BindDouble(index, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return BindText(index, FormatDbTime(v));
  } else if constexpr (std::is_same_v<T, SqlValue>) {
    return BindNext(index, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return BindText(index, std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return BindNull(index);
    return BindOne(index, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    for (const auto& item : v) {
      if (auto s = BindOne(index, item); !s) return s;
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type cannot be bound to a statement parameter");
  }
}

namespace detail {
// How many parameters a value fills.
template <typename T>
size_t ParameterCount(const T& v) {
  if constexpr (IsVector<T>::value) {
    size_t n = 0;
    for (const auto& item : v) n += ParameterCount(item);
    return n;
  } else {
    return 1;
  }
}
}  // namespace detail

template <typename... Args>
Status Statement::Bind(const Args&... args) {
  // Checked first, so that a wrong call binds nothing at all.
  if (auto s = CheckCount((size_t{0} + ... + detail::ParameterCount(args))); !s) return s;
  [[maybe_unused]] int index = 1;
  Status status;
  // Stops at the first failure; later arguments are skipped.
  ((status = status ? BindOne(index, args) : status), ...);
  return status;
}

template <typename... Args>
Status Querier::Exec(std::string_view sql, const Args&... args) {
  auto conn = Acquire();
  if (!conn) return Fail(std::move(conn.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(std::move(stmt.error()));
  if (auto s = stmt->Bind(args...); !s) return s;
  return stmt->Exec();
}

template <typename... Args>
Result<int64_t> Querier::ExecChanges(std::string_view sql, const Args&... args) {
  auto conn = Acquire();
  if (!conn) return Fail(std::move(conn.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(std::move(stmt.error()));
  if (auto s = stmt->Bind(args...); !s) return Fail(std::move(s.error()));
  if (auto s = stmt->Exec(); !s) return Fail(std::move(s.error()));
  return stmt->Changes();
}

template <typename T, typename Read, typename... Args>
Result<detail::RowType<T, Read>> Querier::QueryOne(std::string_view sql, Read&& read, const Args&... args) {
  auto conn = Acquire();
  if (!conn) return Fail(std::move(conn.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(std::move(stmt.error()));
  if (auto s = stmt->Bind(args...); !s) return Fail(std::move(s.error()));
  auto hasRow = stmt->Step();
  if (!hasRow) return Fail(std::move(hasRow.error()));
  if (!*hasRow) return Fail(NotFoundError());
  return read(stmt->CurrentRow());
}

template <typename T, typename Read, typename... Args>
Result<std::vector<detail::RowType<T, Read>>> Querier::QueryAll(std::string_view sql, Read&& read,
                                                                const Args&... args) {
  auto conn = Acquire();
  if (!conn) return Fail(std::move(conn.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(std::move(stmt.error()));
  if (auto s = stmt->Bind(args...); !s) return Fail(std::move(s.error()));
  std::vector<detail::RowType<T, Read>> rows;
  for (;;) {
    auto hasRow = stmt->Step();
    if (!hasRow) return Fail(std::move(hasRow.error()));
    if (!*hasRow) break;
    if constexpr (detail::IsResult<std::remove_cvref_t<std::invoke_result_t<Read&, const Row&>>>::value) {
      auto item = read(stmt->CurrentRow());
      if (!item) return Fail(std::move(item.error()));
      rows.push_back(std::move(*item));
    } else {
      rows.push_back(read(stmt->CurrentRow()));
    }
  }
  return rows;
}

template <typename... Args>
Result<int64_t> Querier::QueryInt64(std::string_view sql, const Args&... args) {
  return QueryOne(sql, [](const Row& r) { return r.Int64(0); }, args...);
}

template <typename... Args>
Result<std::string> Querier::QueryText(std::string_view sql, const Args&... args) {
  return QueryOne(sql, [](const Row& r) { return r.Text(0); }, args...);
}

}  // namespace fernlow::store
