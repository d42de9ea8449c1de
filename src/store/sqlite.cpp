#include "store/sqlite.h"

#include <cmath>
#include <string>

namespace fernlow::store {

namespace {

// Settings every connection runs when it is opened. The busy timeout comes
// first so that switching to WAL waits for a lock held by another process
// instead of failing at once.
constexpr std::string_view kConnectionSettings[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA locking_mode = NORMAL",
    // Sorting and IN lists (the share query of every access check) build
    // temporary tables; file-backed ones cost a page-cache setup per query.
    "PRAGMA temp_store = MEMORY",
};

bool onlyBlanksAndSemicolons(const char* p) {
  for (; *p; ++p) {
    if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  }
  return true;
}

}  // namespace

Error sqliteError(int code, std::string message) {
  // Extended codes (SQLITE_CONSTRAINT_UNIQUE, ...) keep the primary code in
  // their low byte.
  Error e = (code & 0xff) == SQLITE_CONSTRAINT ? ConstraintError(std::move(message))
                                               : InternalError(std::move(message));
  e.code = code;
  return e;
}

bool IsUniqueViolation(const Error& e) {
  return e.IsConstraint() && (e.code == SQLITE_CONSTRAINT_UNIQUE || e.code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

Error sqliteError(sqlite3* db) {
  if (db == nullptr) return InternalError("out of memory");
  return sqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// ---------------------------------------------------------------------------
// Row

int Row::columnCount() const { return sqlite3_column_count(stmt_); }

bool Row::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Row::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Row::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

int64_t Row::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Row::real(int col) const { return sqlite3_column_double(stmt_, col); }

bool Row::boolean(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }

Timestamp Row::time(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(stmt_, col);
      if (v > 1'000'000'000'000 || v < -1'000'000'000'000) {
        int64_t secs = v / 1000;
        int64_t ms = v % 1000;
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
      if (nanos >= 1'000'000'000) {
        nanos -= 1'000'000'000;
        secs += 1;
      }
      return Timestamp{secs, nanos, 0};
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return parseDbTime(text(col));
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

Status Statement::bindText(int& index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index++, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(sqliteError(db_));
  return {};
}

Status Statement::bindNull(int& index) {
  if (sqlite3_bind_null(stmt_, index++) != SQLITE_OK) return fail(sqliteError(db_));
  return {};
}

Status Statement::bindInt64(int& index, int64_t v) {
  if (sqlite3_bind_int64(stmt_, index++, v) != SQLITE_OK) return fail(sqliteError(db_));
  return {};
}

Status Statement::bindDouble(int& index, double v) {
  if (sqlite3_bind_double(stmt_, index++, v) != SQLITE_OK) return fail(sqliteError(db_));
  return {};
}

Status Statement::bindNext(int& index, const SqlValue& v) {
  return std::visit(
      [&](const auto& x) -> Status {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return bindNull(index);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          return bindInt64(index, x);
        } else if constexpr (std::is_same_v<X, double>) {
          return bindDouble(index, x);
        } else {
          return bindText(index, x);
        }
      },
      v.value());
}

Status Statement::checkCount(size_t given) const {
  auto want = static_cast<size_t>(sqlite3_bind_parameter_count(stmt_));
  if (given != want) {
    return fail(InternalError("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(given)));
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_));
}

Status Statement::exec() {
  for (;;) {
    auto r = step();
    if (!r) return fail(std::move(r.error()));
    if (!*r) return {};
  }
}

int64_t Statement::changes() const { return sqlite3_changes64(db_); }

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
    release();
    conn_ = other.conn_;
    owned_ = std::move(other.owned_);
    home_ = std::move(other.home_);
    other.conn_ = nullptr;
  }
  return *this;
}

ConnectionLease::~ConnectionLease() { release(); }

void ConnectionLease::release() {
  if (owned_ && home_) home_->checkIn(std::move(owned_));
  owned_.reset();
  home_.reset();
  conn_ = nullptr;
}

// ---------------------------------------------------------------------------
// Connection

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // Serialized mode: a connection is leased to one thread at a time, so its
  // mutex is never contended and costs next to nothing per call; it keeps a
  // mistaken use from a second thread from corrupting the handle.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? sqliteError(db) : sqliteError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  std::unique_ptr<Connection> conn(new Connection(db, path));
  for (std::string_view pragma : kConnectionSettings) {
    if (auto s = conn->execScript(pragma); !s) return fail(std::move(s.error()));
  }
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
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
    return fail(sqliteError(db_));
  }
  if (stmt == nullptr) return fail(InternalError("sql: empty statement"));
  // prepare() reads one statement; anything after it would be silently
  // ignored, which hides mistakes.
  std::string rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  if (!onlyBlanksAndSemicolons(rest.c_str())) {
    sqlite3_finalize(stmt);
    return fail(InternalError("sql: more than one statement in query"));
  }

  if (!cacheIt) return Statement(stmt, db_, nullptr);  // nested use of a cached text
  if (cache_.size() >= kMaxCachedStatements) evictIdleStatements();
  auto [pos, inserted] = cache_.emplace(std::string(sql), CachedStatement{stmt, true});
  (void)inserted;
  return Statement(stmt, db_, &pos->second.busy);
}

void Connection::evictIdleStatements() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.busy) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

Status Connection::execScript(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The returned code is the primary one; the handle keeps the extended.
    Error e = sqliteError(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::begin(ConnectionLease lease) {
  if (auto s = lease->execScript("BEGIN IMMEDIATE"); !s) return fail(std::move(s.error()));
  return Transaction(std::move(lease));
}

Transaction::~Transaction() {
  if (lease_) (void)rollback();
}

Result<ConnectionLease> Transaction::acquire() {
  if (!lease_) return fail(InternalError("sql: transaction has already been committed or rolled back"));
  return ConnectionLease::borrow(**lease_);
}

Status Transaction::commit() {
  if (!lease_) return fail(InternalError("sql: transaction has already been committed or rolled back"));
  Status s = (*lease_)->execScript("COMMIT");
  if (!s) {
    // A failed COMMIT may leave the transaction open; end it so the
    // connection goes back clean.
    if ((*lease_)->inTransaction()) (void)(*lease_)->execScript("ROLLBACK");
  }
  lease_.reset();
  return s;
}

Status Transaction::rollback() {
  if (!lease_) return fail(InternalError("sql: transaction has already been committed or rolled back"));
  Status s;
  // Some errors (disk full, I/O) roll the transaction back by themselves;
  // a second ROLLBACK would only report "no transaction is active".
  if ((*lease_)->inTransaction()) s = (*lease_)->execScript("ROLLBACK");
  lease_.reset();
  return s;
}

}  // namespace fernlow::store
