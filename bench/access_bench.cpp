// Cost of the access checks against one primary-key SELECT on the same
// database handle.
//
//   BM_PrimaryKeySelect         one "SELECT ... WHERE id = ?" through the
//                               shared Database (lease, cached statement,
//                               one step): the unit the others are read in.
//   BM_PrimaryKeySelectLeased   the same on an already leased connection,
//                               to separate the pool's share of that unit.
//   BM_GetUserRole/depth        a user in a group three levels below the
//                               group holding an "editor" share on the top
//                               of a folder chain, resolved at the given
//                               depth (1 = the shared folder itself, 10 =
//                               nine ancestors up).
//   BM_CanAccessHash100         a content held in 100 folders, none readable
//                               by the user: 100 full resolutions, false.
//
// Each runs twice: memtemp:0 with the connection as the server opens it,
// memtemp:1 with PRAGMA temp_store = MEMORY. A share query that finds a
// share fills transient tables (the recursion over groups, their IN list);
// with SQLite's default file-backed temporary store each of them sets up a
// pager and page cache that is allocated and released again on every
// execution, which costs far more than the query itself. A query that finds
// no share never fills them and costs the same either way.
//
// The database is a real file in a temporary directory, with unrelated
// users, groups, folders, shares and files around the measured rows so that
// the indexes, not empty tables, decide the cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "store/access.h"
#include "store/database.h"
#include "store/role_resolution.h"

namespace fernlow::store {
namespace {

constexpr int kChainDepth = 10;
constexpr int kHashFolders = 100;
const std::string kHash(64, 'e');

// prefix, i, suffix: "/bg17". Built by appending (g++ 12 warns falsely on
// "literal" + std::to_string(i)).
std::string Numbered(std::string_view prefix, int i, std::string_view suffix = {}) {
  std::string out(prefix);
  out.append(std::to_string(i)).append(suffix);
  return out;
}

void Check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
    std::abort();
  }
}

// One database shared by every benchmark of the run.
struct World {
  std::filesystem::path dir;
  std::unique_ptr<Database> db;
  std::string owner, user;
  std::vector<std::string> chain;  // chain[0] is the top folder

  World() {
    char tmpl[] = "/tmp/fernlow-access-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    dir = made;
    auto opened = Database::Open((dir / "bench.db").string());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
      std::abort();
    }
    db = std::move(*opened);
    Populate();
  }
  ~World() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Populate() {
    auto tx = db->Begin();
    if (!tx) std::abort();
    // One transaction for the whole set-up, committed at the end.
    Querier& q = *tx;
    auto exec = [&](std::string_view sql, const auto&... args) { Check(q.Exec(sql, args...), "populate"); };

    owner = NewUuidV4();
    exec("INSERT INTO users (id, email) VALUES (?, ?)", owner, "owner@bench");
    user = NewUuidV4();
    exec("INSERT INTO users (id, email) VALUES (?, ?)", user, "user@bench");

    // Background: 200 users, 20 groups in chains of two, each user in two
    // groups; 2000 folders in chains of five with a share each; 2000 files.
    std::vector<std::string> users, groups, folders;
    for (int i = 0; i < 200; ++i) {
      users.push_back(NewUuidV4());
      exec("INSERT INTO users (id, email) VALUES (?, ?)", users.back(), Numbered("u", i, "@bench"));
    }
    for (int i = 0; i < 20; ++i) {
      std::optional<std::string> parent;
      if (i % 2 == 1) parent = groups.back();
      groups.push_back(NewUuidV4());
      exec("INSERT INTO groups_ (id, name, owner_id, parent_id) VALUES (?, ?, ?, ?)", groups.back(), Numbered("g", i),
           owner, parent);
    }
    for (int i = 0; i < 200; ++i) {
      exec("INSERT INTO group_members (group_id, user_id) VALUES (?, ?)", groups[i % 20], users[i]);
      exec("INSERT INTO group_members (group_id, user_id) VALUES (?, ?)", groups[(i + 7) % 20], users[i]);
    }
    std::optional<std::string> parent;
    for (int i = 0; i < 2000; ++i) {
      if (i % 5 == 0) parent.reset();
      std::string id = NewUuidV4();
      const std::string& ownerID = users[i % 200];
      exec("INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES (?, ?, ?, ?, ?)", id, "n",
           Numbered("/bg", i), ownerID, parent);
      if (i % 2 == 0) {
        exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, 'viewer', ?)", NewUuidV4(),
             id, users[(i + 1) % 200], ownerID);
      } else {
        exec("INSERT INTO shares (id, folder_id, group_id, role, created_by) VALUES (?, ?, ?, 'editor', ?)",
             NewUuidV4(), id, groups[i % 20], ownerID);
      }
      exec("INSERT INTO files (id, name, path, hash, size, owner_id, folder_id) VALUES (?, 'f', '/f', ?, 1, ?, ?)",
           NewUuidV4(), std::string(64, static_cast<char>('a' + i % 4)), ownerID, id);
      folders.push_back(id);
      parent = id;
    }

    // The measured rows: user in g3 → g2 → g1; "editor" share to g1 on the
    // top of a ten-folder chain owned by someone else. The user also holds
    // unrelated shares and memberships, as a real account would.
    std::string g1 = NewUuidV4(), g2 = NewUuidV4(), g3 = NewUuidV4();
    exec("INSERT INTO groups_ (id, name, owner_id, parent_id) VALUES (?, 'g1', ?, NULL)", g1, owner);
    exec("INSERT INTO groups_ (id, name, owner_id, parent_id) VALUES (?, 'g2', ?, ?)", g2, owner, g1);
    exec("INSERT INTO groups_ (id, name, owner_id, parent_id) VALUES (?, 'g3', ?, ?)", g3, owner, g2);
    exec("INSERT INTO group_members (group_id, user_id) VALUES (?, ?)", g3, user);
    exec("INSERT INTO group_members (group_id, user_id) VALUES (?, ?)", groups[3], user);
    std::optional<std::string> up;
    for (int i = 0; i < kChainDepth; ++i) {
      chain.push_back(NewUuidV4());
      exec("INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES (?, 'c', ?, ?, ?)", chain.back(),
           Numbered("/chain", i), owner, up);
      up = chain.back();
    }
    exec("INSERT INTO shares (id, folder_id, group_id, role, created_by) VALUES (?, ?, ?, 'editor', ?)", NewUuidV4(),
         chain[0], g1, owner);
    for (int i = 0; i < 50; ++i) {
      exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, 'viewer', ?)", NewUuidV4(),
           folders[static_cast<size_t>(i) * 37], user, owner);
    }
    // The content of BM_CanAccessHash100: one file in each of 100 top folders
    // of the owner, none shared with the user.
    for (int i = 0; i < kHashFolders; ++i) {
      std::string id = NewUuidV4();
      exec("INSERT INTO folders (id, name, path, owner_id) VALUES (?, 'h', ?, ?)", id, Numbered("/held", i), owner);
      exec("INSERT INTO files (id, name, path, hash, size, owner_id, folder_id) VALUES (?, 'h', '/h', ?, 1, ?, ?)",
           NewUuidV4(), kHash, owner, id);
    }
    Check(tx->Commit(), "commit");
  }
};

World& SharedWorld() {
  static World w;
  return w;
}

// Sets the temporary store of the pool's connection for one benchmark: the
// second argument of each benchmark, 0 for the connection as the server
// opens it, 1 for PRAGMA temp_store = MEMORY. Single-threaded, so the pool
// holds one connection, which every lease gets.
bool UseTempStore(benchmark::State& state, World& w, int64_t memory) {
  auto lease = w.db->Acquire();
  if (!lease) {
    state.SkipWithError(lease.error().message.c_str());
    return false;
  }
  auto s = (*lease)->ExecScript(memory != 0 ? "PRAGMA temp_store = MEMORY" : "PRAGMA temp_store = DEFAULT");
  if (!s || w.db->OpenConnections() != 1) {
    state.SkipWithError("cannot set the temporary store");
    return false;
  }
  return true;
}

void BmPrimaryKeySelect(benchmark::State& state) {
  World& w = SharedWorld();
  if (!UseTempStore(state, w, state.range(0))) return;
  for (auto _ : state) {
    auto owner = w.db->QueryText("SELECT owner_id FROM folders WHERE id = ?", w.chain.back());
    if (!owner) state.SkipWithError(owner.error().message.c_str());
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BmPrimaryKeySelect)->ArgName("memtemp")->Arg(0)->Arg(1);

void BmPrimaryKeySelectLeased(benchmark::State& state) {
  World& w = SharedWorld();
  if (!UseTempStore(state, w, state.range(0))) return;
  auto lease = w.db->Acquire();
  if (!lease) return state.SkipWithError(lease.error().message.c_str());
  Connection& conn = **lease;
  for (auto _ : state) {
    auto owner = conn.QueryText("SELECT owner_id FROM folders WHERE id = ?", w.chain.back());
    if (!owner) state.SkipWithError(owner.error().message.c_str());
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BmPrimaryKeySelectLeased)->ArgName("memtemp")->Arg(0)->Arg(1);

void BmGetUserRole(benchmark::State& state) {
  World& w = SharedWorld();
  if (!UseTempStore(state, w, state.range(1))) return;
  RoleResolution roles(*w.db);
  const std::string& folder = w.chain[static_cast<size_t>(state.range(0) - 1)];
  for (auto _ : state) {
    auto role = roles.GetUserRole(folder, w.user);
    if (!role || *role != model::Role::Editor) {
      state.SkipWithError("unexpected resolution");
      break;
    }
    benchmark::DoNotOptimize(role);
  }
}
BENCHMARK(BmGetUserRole)->ArgNames({"depth", "memtemp"})->ArgsProduct({{1, 2, 5, kChainDepth}, {0, 1}});

void BmCanAccessHash100(benchmark::State& state) {
  World& w = SharedWorld();
  if (!UseTempStore(state, w, state.range(0))) return;
  Access access(*w.db);
  for (auto _ : state) {
    bool allowed = access.CanAccessHash(kHash, w.user);
    if (allowed) {
      state.SkipWithError("unexpected access");
      break;
    }
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BmCanAccessHash100)->ArgName("memtemp")->Arg(0)->Arg(1);

}  // namespace
}  // namespace fernlow::store

BENCHMARK_MAIN();
