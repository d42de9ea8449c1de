#include "store/sqlite.h"

#include <boost/json/array.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "base/json.h"

namespace fernlow::store {

namespace {

// Settings every connection runs when it is opened, after its busy handler
// (so that switching to WAL waits for a lock held by another process
// instead of failing at once).
constexpr std::string_view kConnectionSettings[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA locking_mode = NORMAL",
    // Sorting and IN lists (the share query of every access check) build
    // temporary tables; file-backed ones cost a page-cache setup per query.
    "PRAGMA temp_store = MEMORY",
    // Every handler thread holds a connection; the default 2 MiB page cache
    // each grows the server by tens of megabytes as the database does,
    // while the file's pages stay in the kernel's cache for all of them.
    "PRAGMA cache_size = -1024",
};

// How long a statement waits for a lock another connection holds, and how
// often it tries again meanwhile. SQLite's own busy timeout sleeps longer
// and longer between tries (100 ms a try once it has waited a quarter of a
// second), so a writer that has waited a while misses short spells in
// which the lock is free, such as the pauses a long deletion leaves between
// its transactions, and may wait out the whole timeout behind it. A try is
// a few system calls; waiting writers are few.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::chrono::milliseconds kBusyRetry{1};

// What LastLockWait reports: steady-clock ticks of the last try.
std::atomic<std::chrono::steady_clock::rep> lastLockWait{0};

// The busy handler: `since` is the connection's record of when the current
// wait began (attempt 0).
int RetryUntilTimeout(void* since, int attempt) {
  auto& began = *static_cast<std::chrono::steady_clock::time_point*>(since);
  const auto now = std::chrono::steady_clock::now();
  lastLockWait.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (attempt == 0) began = now;
  if (now - began >= kBusyTimeout) return 0;
  std::this_thread::sleep_for(kBusyRetry);
  return 1;
}

bool OnlyBlanksAndSemicolons(const char* p) {
  for (; *p; ++p) {
    if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  }
  return true;
}

}  // namespace

std::string JsonTextList(std::span<const std::string> texts) {
  boost::json::array list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return WriteJson(list);
}

std::chrono::steady_clock::time_point LastLockWait() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastLockWait.load(std::memory_order_relaxed)));
}

Error SqliteError(int code, std::string message) {
  // Extended codes (SQLITE_CONSTRAINT_UNIQUE, ...) keep the primary code in
  // their low byte.
  const int primary = code & 0xff;
  const ErrorKind kind = primary == SQLITE_CONSTRAINT ? ErrorKind::Constraint
                         : primary == SQLITE_FULL     ? ErrorKind::NoSpace
                                                      : ErrorKind::Internal;
  return Error{kind, std::move(message), code};
}

bool IsUniqueViolation(const Error& e) {
  return e.IsConstraint() && (e.code == SQLITE_CONSTRAINT_UNIQUE || e.code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

bool IsForeignKeyViolation(const Error& e) { return e.IsConstraint() && e.code == SQLITE_CONSTRAINT_FOREIGNKEY; }

Error SqliteError(sqlite3* db) {
  if (db == nullptr) return InternalError("out of memory");
  return SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// ---------------------------------------------------------------------------
// Row

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Row::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  // The byte count is asked for after the text call, which may convert the value and change its
  // length.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Row::OptText(int col) const {
  // The type is checked before Text(), since a conversion there would leave the column's reported
  // type undefined.
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int64_t Row::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Row::Real(int col) const { return sqlite3_column_double(stmt_, col); }

bool Row::Boolean(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }

Timestamp Row::Time(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(stmt_, col);
      if (v > 1'000'000'000'000 || v < -1'000'000'000'000) {
        int64_t secs = v / 1000;
        int64_t ms = v % 1000;
        // Division truncates towards zero, so a negative remainder borrows a second:
        // -1'000'000'000'001 splits into -1'000'000'000 and -1, which becomes -1'000'000'001 s and
        // 999 ms.
        if (ms < 0) {
          ms += 1000;
          secs -= 1;
        }
        return Timestamp{secs, static_cast<int32_t>(ms * 1'000'000), 0};
      }
      return Timestamp{v, 0, 0};
    }
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(stmt_, col);
      if (!std::isfinite(v)) return Timestamp{};
      double whole = std::floor(v);
      auto nanos = static_cast<int32_t>(std::llround((v - whole) * 1e9));
      auto secs = static_cast<int64_t>(whole);
      // Rounding can reach a full second: -1e-10 has floor -1 and a fraction that rounds to
      // 1'000'000'000 ns, carried here to second 0.
      if (nanos >= 1'000'000'000) {
        nanos -= 1'000'000'000;
        secs += 1;
      }
      return Timestamp{secs, nanos, 0};
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return ParseDbTime(Text(col));
    default:
      return Timestamp{};
  }
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_), busy_(other.busy_) {
  other.stmt_ = nullptr;
  other.busy_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (busy_ != nullptr) {
    // Back into the cache, clean: no pending row, no bound values left over
    // from this use.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Status Statement::BindText(int& index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now. BindOne passes temporaries such as a
  // formatted Timestamp, which are gone before the statement is stepped.
  int rc = sqlite3_bind_text64(stmt_, index++, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_));
  return {};
}

Status Statement::BindNull(int& index) {
  if (sqlite3_bind_null(stmt_, index++) != SQLITE_OK) return Fail(SqliteError(db_));
  return {};
}

Status Statement::BindInt64(int& index, int64_t v) {
  if (sqlite3_bind_int64(stmt_, index++, v) != SQLITE_OK) return Fail(SqliteError(db_));
  return {};
}

Status Statement::BindDouble(int& index, double v) {
  if (sqlite3_bind_double(stmt_, index++, v) != SQLITE_OK) return Fail(SqliteError(db_));
  return {};
}

Status Statement::BindNext(int& index, const SqlValue& v) {
  return std::visit(
      [&](const auto& x) -> Status {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return BindNull(index);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          return BindInt64(index, x);
        } else if constexpr (std::is_same_v<X, double>) {
          return BindDouble(index, x);
        } else {
          return BindText(index, x);
        }
      },
      v.Value());
}

// The wanted count is the highest parameter number, so a statement whose only parameter is ?3
// wants 3. On the given side, a vector of three elements plus one id counts as 4.
Status Statement::CheckCount(size_t given) const {
  auto want = static_cast<size_t>(sqlite3_bind_parameter_count(stmt_));
  if (given != want) {
    return Fail(InternalError("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(given)));
  }
  return {};
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_));
}

// Rows are stepped over rather than taken as the end, because a statement that returns rows is
// complete only at SQLITE_DONE.
Status Statement::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(std::move(r.error()));
    if (!*r) return {};
  }
}

// The counter belongs to the connection, so read it before another INSERT, UPDATE or DELETE runs
// there.
int64_t Statement::Changes() const { return sqlite3_changes64(db_); }

// ---------------------------------------------------------------------------
// ConnectionLease

ConnectionLease::ConnectionLease(Connection* conn) : conn_(conn) {}

ConnectionLease::ConnectionLease(std::unique_ptr<Connection> conn, std::shared_ptr<ConnectionHome> home)
    : conn_(conn.get()), owned_(std::move(conn)), home_(std::move(home)) {}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : conn_(other.conn_), owned_(std::move(other.owned_)), home_(std::move(other.home_)) {
  other.conn_ = nullptr;
}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    Release();
    conn_ = other.conn_;
    owned_ = std::move(other.owned_);
    home_ = std::move(other.home_);
    other.conn_ = nullptr;
  }
  return *this;
}

ConnectionLease::~ConnectionLease() { Release(); }

// A pooled connection has both owned_ and home_ and is checked in; a borrowed one has neither, so
// just the pointer is cleared. A second call does nothing, and home_ is held until CheckIn has
// returned.
void ConnectionLease::Release() {
  if (owned_ && home_) home_->CheckIn(std::move(owned_));
  owned_.reset();
  home_.reset();
  conn_ = nullptr;
}

// ---------------------------------------------------------------------------
// Connection

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // Serialized mode: a connection is leased to one thread at a time, so its
  // mutex is never contended and costs next to nothing per call; it keeps a
  // mistaken use from a second thread from corrupting the handle.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? SqliteError(db) : SqliteError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  std::unique_ptr<Connection> conn(new Connection(db, path));
  sqlite3_busy_handler(db, RetryUntilTimeout, &conn->busySince_);
  for (std::string_view pragma : kConnectionSettings) {
    if (auto s = conn->ExecScript(pragma); !s) return Fail(std::move(s.error()));
  }
  return conn;
}

Connection::~Connection() {
  // Cached statements go first: sqlite3_close_v2 would otherwise keep the handle alive until the
  // last of them was finalized.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

// An idle cache entry is marked busy and handed out, and an unknown text is compiled and cached. A
// text whose entry is busy gets a private statement, since sharing one would disturb the outer
// query's position and bindings.
Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(it->second.stmt, db_, &it->second.busy);
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  bool cacheIt = it == cache_.end();
  unsigned prepFlags = cacheIt ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), prepFlags, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(SqliteError(db_));
  }
  if (stmt == nullptr) return Fail(InternalError("sql: empty statement"));
  // Prepare() reads one statement; anything after it would be silently
  // ignored, which hides mistakes.
  std::string rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  // "SELECT 1; " leaves a blank tail and passes, while a trailing comment counts as more text and
  // is refused.
  if (!OnlyBlanksAndSemicolons(rest.c_str())) {
    sqlite3_finalize(stmt);
    return Fail(InternalError("sql: more than one statement in query"));
  }

  if (!cacheIt) return Statement(stmt, db_, nullptr);  // nested use of a cached text
  if (cache_.size() >= kMaxCachedStatements) EvictIdleStatements();
  // The lookup did not find this text, so the insert takes place. The entry starts busy, and the
  // Statement's destructor clears the flag.
  auto [pos, inserted] = cache_.emplace(std::string(sql), CachedStatement{stmt, true});
  (void)inserted;
  return Statement(stmt, db_, &pos->second.busy);
}

// Drops everything idle at once instead of picking one victim. Busy entries stay, because live
// Statements point at their flag and handle, so the cache can exceed its bound while all its
// entries are in use.
void Connection::EvictIdleStatements() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.busy) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

Status Connection::ExecScript(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The returned code is the primary one; the handle keeps the extended.
    Error e = SqliteError(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return Fail(std::move(e));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::Begin(ConnectionLease lease) {
  if (auto s = lease->ExecScript("BEGIN IMMEDIATE"); !s) return Fail(std::move(s.error()));
  return Transaction(std::move(lease));
}

// A moved-from, committed or rolled back transaction has no lease, so nothing is rolled back
// twice.
Transaction::~Transaction() {
  if (lease_) (void)Rollback();
}

Result<ConnectionLease> Transaction::Acquire() {
  if (!lease_) return Fail(InternalError("sql: transaction has already been committed or rolled back"));
  // Borrowed, so the connection stays with the transaction when the operation's lease ends.
  return ConnectionLease::Borrow(**lease_);
}

Status Transaction::Commit() {
  if (!lease_) return Fail(InternalError("sql: transaction has already been committed or rolled back"));
  Status s = (*lease_)->ExecScript("COMMIT");
  if (!s) {
    // A failed COMMIT may leave the transaction open; end it so the
    // connection goes back clean.
    if ((*lease_)->InTransaction()) (void)(*lease_)->ExecScript("ROLLBACK");
  }
  // The lease is dropped on failure too, so a failed Commit() cannot be retried on this object;
  // the caller has to begin a new transaction.
  lease_.reset();
  return s;
}

Status Transaction::Rollback() {
  if (!lease_) return Fail(InternalError("sql: transaction has already been committed or rolled back"));
  Status s;
  // Some errors (disk full, I/O) roll the transaction back by themselves;
  // a second ROLLBACK would only report "no transaction is active".
  if ((*lease_)->InTransaction()) s = (*lease_)->ExecScript("ROLLBACK");
  lease_.reset();
  return s;
}

}  // namespace fernlow::store
