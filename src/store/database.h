// The shared database handle: a pool of SQLite connections to one file, all
// configured alike (see Connection::Open), and the schema migration runner.
//
// Every operation run through the Database (it is a Querier) leases a
// connection for its own duration and returns it afterwards; Begin() leases
// one for the life of a Transaction. The pool has no upper bound: a
// connection is opened when none is idle, and idle connections are kept
// with their prepared statements for reuse.
//
// Thread-safety: a Database may be used from any number of threads at once.
// It must outlive the Transactions begun on it; Close() makes later
// operations fail and closes connections as they come back.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "store/migrations.h"
#include "store/sqlite.h"

namespace fernlow::store {

class Database final : public Querier {
 public:
  // Creates the containing directory (mode 0755, with missing parents),
  // opens the file, checks that it is a usable database and brings the
  // schema up to date. Errors: "create db directory: <cause>", "open
  // database: <cause>", "ping database: <cause>", "run migrations: <cause>".
  static Result<std::unique_ptr<Database>> Open(const std::string& dbPath);

  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<ConnectionLease> Acquire() override;

  // BEGIN IMMEDIATE on a leased connection.
  Result<Transaction> Begin();

  // The one way a use case changes the database: `work` runs on a write
  // transaction (BEGIN IMMEDIATE, so it holds the write lock from its first
  // read and no other writer can change what it read before it commits).
  // Success commits; a failure, or a commit that fails, rolls everything
  // back. `work` takes a Querier& and returns a Result<T> or Status; work
  // outside the database (storing a blob, a broadcast) belongs before or
  // after the call, never inside. Errors: "begin: <cause>", `work`'s own
  // unchanged, "commit: <cause>".
  template <typename Work>
  auto Write(Work&& work) -> std::invoke_result_t<Work&, Querier&>;

  // Closes idle connections; later operations fail with "sql: database is
  // closed". Connections still leased are closed when they come back.
  void Close();

  const std::string& Path() const { return path_; }

  // Connections opened so far and not closed (leased or idle).
  size_t OpenConnections() const;

 private:
  class Pool;
  explicit Database(std::string path);

  std::string path_;
  std::shared_ptr<Pool> pool_;
};

template <typename Work>
auto Database::Write(Work&& work) -> std::invoke_result_t<Work&, Querier&> {
  auto tx = Begin();
  if (!tx) return Fail(WrapError("begin", tx.error()));
  auto result = work(static_cast<Querier&>(*tx));
  if (!result) return result;  // the transaction rolls back as it goes
  if (auto st = tx->Commit(); !st) return Fail(WrapError("commit", st.error()));
  return result;
}

// Creates schema_migrations when missing, then applies, in order, every
// migration of `list` whose version is not recorded there. Each migration
// and the row that records it run in one transaction, so a failure leaves
// nothing of that migration behind and the next start retries it from the
// beginning. Errors: a migration's own failure as "migration <n>: <cause>", any
// other database error unchanged.
Status RunMigrations(Connection& conn, std::span<const Migration> list);

// RunMigrations with the server's migrations on one of the pool's connections.
Status Migrate(Database& db);

}  // namespace fernlow::store
