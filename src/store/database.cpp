#include "store/database.h"

#include "base/file_io.h"
#include "base/mutex.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fernlow::store {

// Idle connections, and the count of those leased out. Connections come
// back through CheckIn (ConnectionLease's destructor).
class Database::Pool final : public ConnectionHome {
 public:
  explicit Pool(std::string path) : path_(std::move(path)) {}

  Result<std::unique_ptr<Connection>> CheckOut() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (closed_) return Fail(InternalError("sql: database is closed"));
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      ++open_;  // counted before opening so Close() sees it
    }
    // Opening touches the file; no lock held meanwhile.
    auto conn = Connection::Open(path_);
    if (!conn) {
      MutexLock lock(mu_);
      --open_;
    }
    return conn;
  }

  void CheckIn(std::unique_ptr<Connection> conn) override EXCLUDES(mu_) {
    // A connection left inside a transaction would hold the write lock and
    // hand its half-done work to the next user; end it, or drop the
    // connection if that fails.
    if (conn->InTransaction()) (void)conn->ExecScript("ROLLBACK");
    bool keep = !conn->InTransaction();
    std::unique_ptr<Connection> toClose;
    {
      MutexLock lock(mu_);
      if (keep && !closed_) {
        idle_.push_back(std::move(conn));
        return;
      }
      --open_;
      toClose = std::move(conn);
    }
    // Closed outside the lock.
  }

  void Close() EXCLUDES(mu_) {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      MutexLock lock(mu_);
      closed_ = true;
      open_ -= idle_.size();
      idle.swap(idle_);
    }
  }

  size_t OpenConnections() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return open_;
  }

 private:
  const std::string path_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

Database::Database(std::string path) : path_(std::move(path)), pool_(std::make_shared<Pool>(path_)) {}

Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& dbPath) {
  std::string dir = std::filesystem::path(dbPath).parent_path().string();
  if (auto s = dir.empty() ? Result<bool>(false) : MkdirAll(dir, 0755); !s) {
    return Fail(WrapError("create db directory", s.error()));
  }

  // Connections are opened on demand, so this step only checks what can be
  // checked without touching the file.
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return Fail(WrapError("open database", InternalError(sqlite3_errstr(rc))));
  }
  if (sqlite3_threadsafe() == 0) {
    return Fail(WrapError("open database", InternalError("sqlite library built without thread safety")));
  }
  if (dbPath.find('\0') != std::string::npos) {
    return Fail(WrapError("open database", InternalError("database path contains a NUL byte")));
  }
  // SQLite gives each connection to "" or ":memory:" a private database of
  // its own; a pool over them would lose writes between connections.
  if (dbPath.empty() || dbPath == ":memory:") {
    return Fail(WrapError("open database", InternalError("a file path is required, got \"" + dbPath + "\"")));
  }
  std::unique_ptr<Database> db(new Database(dbPath));

  // The first connection opens the file and applies the settings; reading
  // the schema proves it is a database.
  if (auto s = db->QueryInt64("SELECT COUNT(*) FROM sqlite_master"); !s) {
    return Fail(WrapError("ping database", s.error()));
  }

  if (auto s = Migrate(*db); !s) return Fail(WrapError("run migrations", s.error()));
  return db;
}

Result<ConnectionLease> Database::Acquire() {
  auto conn = pool_->CheckOut();
  if (!conn) return Fail(std::move(conn.error()));
  return ConnectionLease(std::move(*conn), pool_);
}

Result<Transaction> Database::Begin() {
  auto lease = Acquire();
  if (!lease) return Fail(std::move(lease.error()));
  return Transaction::Begin(std::move(*lease));
}

void Database::Close() { pool_->Close(); }

size_t Database::OpenConnections() const { return pool_->OpenConnections(); }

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
Status ApplyMigration(Connection& conn, const Migration& m) {
  auto tx = Transaction::Begin(ConnectionLease::Borrow(conn));
  if (!tx) return Fail(std::move(tx.error()));

  auto count = tx->QueryInt64("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", m.version);
  if (!count) return Fail(std::move(count.error()));
  if (*count > 0) return tx->Rollback();

  if (auto s = conn.ExecScript(m.sql); !s) {
    return Fail(WrapError("migration " + std::to_string(m.version), s.error()));
  }
  if (auto s = tx->Exec("INSERT INTO schema_migrations (version) VALUES (?)", m.version); !s) return s;
  return tx->Commit();
}

}  // namespace

Status RunMigrations(Connection& conn, std::span<const Migration> list) {
  if (auto s = conn.Exec(kCreateSchemaMigrations); !s) return s;
  for (const Migration& m : list) {
    // Skip recorded versions without taking the write lock, so that an
    // up-to-date database opens without waiting for writers.
    auto count = conn.QueryInt64("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", m.version);
    if (!count) return Fail(std::move(count.error()));
    if (*count > 0) continue;
    if (auto s = ApplyMigration(conn, m); !s) return s;
  }
  return {};
}

Status Migrate(Database& db) {
  auto conn = db.Acquire();
  if (!conn) return Fail(std::move(conn.error()));
  return RunMigrations(**conn, Migrations());
}

}  // namespace fernlow::store
