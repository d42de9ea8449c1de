#include "store/database.h"

#include "base/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace fernlow::store {

// Idle connections, and the count of those leased out. Connections come
// back through checkIn (ConnectionLease's destructor).
class Database::Pool final : public ConnectionHome {
 public:
  explicit Pool(std::string path) : path_(std::move(path)) {}

  Result<std::unique_ptr<Connection>> checkOut() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(InternalError("sql: database is closed"));
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      ++open_;  // counted before opening so Close() sees it
    }
    // Opening touches the file; no lock held meanwhile.
    auto conn = Connection::open(path_);
    if (!conn) {
      std::lock_guard lock(mu_);
      --open_;
    }
    return conn;
  }

  void checkIn(std::unique_ptr<Connection> conn) override {
    // A connection left inside a transaction would hold the write lock and
    // hand its half-done work to the next user; end it, or drop the
    // connection if that fails.
    if (conn->inTransaction()) (void)conn->execScript("ROLLBACK");
    bool keep = !conn->inTransaction();
    std::unique_ptr<Connection> toClose;
    {
      std::lock_guard lock(mu_);
      if (keep && !closed_) {
        idle_.push_back(std::move(conn));
        return;
      }
      --open_;
      toClose = std::move(conn);
    }
    // Closed outside the lock.
  }

  void close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= idle_.size();
      idle.swap(idle_);
    }
  }

  size_t openConnections() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

Database::Database(std::string path) : path_(std::move(path)), pool_(std::make_shared<Pool>(path_)) {}

Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& dbPath) {
  std::string dir = std::filesystem::path(dbPath).parent_path().string();
  if (auto s = dir.empty() ? Result<bool>(false) : mkdirAll(dir, 0755); !s) {
    return fail(wrapError("create db directory", s.error()));
  }

  // Connections are opened on demand, so this step only checks what can be
  // checked without touching the file.
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return fail(wrapError("open database", InternalError(sqlite3_errstr(rc))));
  }
  if (sqlite3_threadsafe() == 0) {
    return fail(wrapError("open database", InternalError("sqlite library built without thread safety")));
  }
  if (dbPath.find('\0') != std::string::npos) {
    return fail(wrapError("open database", InternalError("database path contains a NUL byte")));
  }
  // SQLite gives each connection to "" or ":memory:" a private database of
  // its own; a pool over them would lose writes between connections.
  if (dbPath.empty() || dbPath == ":memory:") {
    return fail(wrapError("open database", InternalError("a file path is required, got \"" + dbPath + "\"")));
  }
  std::unique_ptr<Database> db(new Database(dbPath));

  // The first connection opens the file and applies the settings; reading
  // the schema proves it is a database.
  if (auto s = db->queryInt64("SELECT COUNT(*) FROM sqlite_master"); !s) {
    return fail(wrapError("ping database", s.error()));
  }

  if (auto s = migrate(*db); !s) return fail(wrapError("run migrations", s.error()));
  return db;
}

Result<ConnectionLease> Database::acquire() {
  auto conn = pool_->checkOut();
  if (!conn) return fail(std::move(conn.error()));
  return ConnectionLease(std::move(*conn), pool_);
}

Result<Transaction> Database::begin() {
  auto lease = acquire();
  if (!lease) return fail(std::move(lease.error()));
  return Transaction::begin(std::move(*lease));
}

void Database::Close() { pool_->close(); }

size_t Database::openConnections() const { return pool_->openConnections(); }

// ---------------------------------------------------------------------------
// Migrations

namespace {

constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER PRIMARY KEY,"
    " applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"
    ")";

// One migration and its record, all or nothing. The version is checked
// inside the transaction: BEGIN IMMEDIATE holds the write lock, so two
// processes starting on one file cannot both apply it.
Status applyMigration(Connection& conn, const Migration& m) {
  auto tx = Transaction::begin(ConnectionLease::borrow(conn));
  if (!tx) return fail(std::move(tx.error()));

  auto count = tx->queryInt64("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", m.version);
  if (!count) return fail(std::move(count.error()));
  if (*count > 0) return tx->rollback();

  if (auto s = conn.execScript(m.sql); !s) {
    return fail(wrapError("migration " + std::to_string(m.version), s.error()));
  }
  if (auto s = tx->exec("INSERT INTO schema_migrations (version) VALUES (?)", m.version); !s) return s;
  return tx->commit();
}

}  // namespace

Status runMigrations(Connection& conn, std::span<const Migration> list) {
  if (auto s = conn.exec(kCreateSchemaMigrations); !s) return s;
  for (const Migration& m : list) {
    // Skip recorded versions without taking the write lock, so that an
    // up-to-date database opens without waiting for writers.
    auto count = conn.queryInt64("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", m.version);
    if (!count) return fail(std::move(count.error()));
    if (*count > 0) continue;
    if (auto s = applyMigration(conn, m); !s) return s;
  }
  return {};
}

Status migrate(Database& db) {
  auto conn = db.acquire();
  if (!conn) return fail(std::move(conn.error()));
  return runMigrations(**conn, migrations());
}

}  // namespace fernlow::store
