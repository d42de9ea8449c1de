// The access rules against a real database: the resolution of a user's
// role on a folder (ownership, user and group shares, group
// hierarchy, ancestors, restricted folders, spaces, cycles), and the checks
// built on it. One world of users, groups and folders serves every table.
#include "store/access.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/folder_repo.h"
#include "store/role_resolution.h"
#include "store/share_repo.h"
#include "store_fixture.h"
#include "support/log_lines.h"

namespace fernlow::store::testing {
namespace {

// The role's text, or `none` when the resolution gave none.
std::string TextOf(const Result<model::Role>& role, std::string_view none = "") {
  return std::string(role ? model::ToText(*role) : none);
}

class AccessTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) id_[name] = InsertUser(std::string(name) + "@x");
    id_["admin"] = InsertUser("admin@x", "admin");

    // Groups: carol sits three levels below gTop; dave is in gUpper, above
    // gLower; erin's groups point at each other.
    Group("gTop", std::nullopt);
    Group("gMid", "gTop");
    Group("gLeaf", "gMid");
    AddMember(id_["gLeaf"], id_["carol"]);
    Group("gBob", std::nullopt);
    AddMember(id_["gBob"], id_["bob"]);
    Group("gUpper", std::nullopt);
    Group("gLower", "gUpper");
    AddMember(id_["gUpper"], id_["dave"]);
    Group("gCycA", std::nullopt);
    Group("gCycB", "gCycA");
    ExecOk("UPDATE groups_ SET parent_id = ? WHERE id = ?", id_["gCycB"], id_["gCycA"]);
    AddMember(id_["gCycA"], id_["erin"]);

    // Ownership near and far, and the nearest level winning.
    Folder("own", "bob");
    Folder("P0", "bob", std::nullopt, true);
    Folder("P1", "alice", "P0");
    Folder("P2", "alice", "P1");
    Folder("P3", "alice", "P2");
    UserShare("P2", "bob", "viewer");
    Folder("Q0", "alice");
    Folder("Q1", "bob", "Q0");
    Folder("Q2", "alice", "Q1");
    UserShare("Q0", "bob", "editor");

    // Shares to the user and to groups.
    Folder("S", "alice");
    UserShare("S", "bob", "viewer");
    GroupShare("S", "gBob", "editor");
    Folder("H", "alice");
    GroupShare("H", "gTop", "editor");
    Folder("L", "alice");
    GroupShare("L", "gLower", "viewer");
    Folder("Cy", "alice");
    GroupShare("Cy", "gCycB", "viewer");

    // Restricted folders in a shared chain.
    Folder("A", "alice");
    UserShare("A", "bob", "viewer");
    Folder("B", "alice", "A");
    Folder("C", "alice", "B", true);
    Folder("D", "alice", "C");
    Folder("R", "alice", std::nullopt, true);
    UserShare("R", "bob", "editor");
    Folder("Rsub", "carol", "R");
    Folder("RsubMine", "carol", "R");
    UserShare("RsubMine", "bob", "viewer");
    Folder("RsubGroup", "carol", "R");
    GroupShare("RsubGroup", "gBob", "viewer");

    // Spaces: F1/F2 lie directly in them, G1/G2 only name them (the walk
    // does not reach the space, so the fallback decides).
    Space("Sp1", "alice", false);
    UserShare("Sp1", "bob", "viewer");
    Space("Sp2", "alice", true);
    UserShare("Sp2", "bob", "viewer");
    Folder("F1", "carol", "Sp1", false, "Sp1");
    Folder("F2", "carol", "Sp2", false, "Sp2");
    Folder("G1", "carol", std::nullopt, false, "Sp1");
    Folder("G2", "carol", std::nullopt, false, "Sp2");

    // Parent cycles: X ↔ Y (X in space Sp1), Z its own parent.
    Folder("X", "carol", std::nullopt, false, "Sp1");
    Folder("Y", "carol", "X");
    ExecOk("UPDATE folders SET parent_id = ? WHERE id = ?", id_["Y"], id_["X"]);
    Folder("Z", "carol");
    ExecOk("UPDATE folders SET parent_id = ? WHERE id = ?", id_["Z"], id_["Z"]);
  }

  void Group(const std::string& name, std::optional<std::string> parent) {
    id_[name] = InsertGroup(id_["alice"], name, parent ? std::optional(id_[*parent]) : std::nullopt);
  }
  void Folder(const std::string& name, const std::string& owner, std::optional<std::string> parent = std::nullopt,
              bool restricted = false, std::optional<std::string> space = std::nullopt) {
    id_[name] = InsertFolder(id_[owner], "/" + name, parent ? std::optional(id_[*parent]) : std::nullopt);
    ExecOk("UPDATE folders SET restricted = ?, space_id = ? WHERE id = ?", restricted,
           space ? std::optional(id_[*space]) : std::nullopt, id_[name]);
  }
  void Space(const std::string& name, const std::string& owner, bool restricted) {
    id_[name] = InsertSpace(id_[owner], name, "department", restricted);
  }
  void UserShare(const std::string& folderName, const std::string& user, const char* role) {
    InsertUserShare(id_[folderName], id_[user], role, id_["alice"]);
  }
  void GroupShare(const std::string& folderName, const std::string& groupName, const char* role) {
    InsertGroupShare(id_[folderName], id_[groupName], role, id_["alice"]);
  }
  // The id of a named row; unknown names stand for a folder that does not exist.
  std::string IdOf(const std::string& name) { return id_.contains(name) ? id_[name] : "no-such-" + name; }

  std::map<std::string, std::string> id_;
};

TEST_F(AccessTest, RoleResolution) {
  struct Case {
    const char* user;
    const char* folder;
    const char* role;  // "" for no role
    const char* why;
  };
  const Case cases[] = {
      {"bob", "own", "owner", "owner of the folder"},
      {"bob", "P0", "owner", "owner of a restricted folder"},
      {"bob", "P1", "owner", "owner of a restricted ancestor"},
      {"bob", "P2", "viewer", "own share before ancestor ownership"},
      {"bob", "P3", "viewer", "nearer share wins over farther ownership"},
      {"bob", "Q2", "owner", "nearer ownership wins over farther editor share"},
      {"bob", "S", "editor", "best of user viewer share and group editor share"},
      {"carol", "H", "editor", "share to a group two levels above the member's group"},
      {"dave", "L", "", "share to a subgroup does not reach the parent group's members"},
      {"erin", "Cy", "viewer", "group share through a cycle of group parents"},
      {"bob", "A", "viewer", "user share"},
      {"bob", "B", "viewer", "inherited from parent"},
      {"bob", "C", "", "restricted folder inherits nothing"},
      {"bob", "D", "", "restricted ancestor blocks inheritance"},
      {"bob", "R", "editor", "share on a restricted folder"},
      {"bob", "Rsub", "", "share on a restricted folder does not reach below"},
      {"alice", "Rsub", "owner", "owner of the restricted parent"},
      {"bob", "RsubMine", "viewer", "own share below a restricted folder"},
      {"bob", "F1", "viewer", "share on the unrestricted space above"},
      {"bob", "F2", "", "restricted space above"},
      {"alice", "F2", "owner", "owner of the restricted space above"},
      {"bob", "G1", "viewer", "space fallback: share on unrestricted space"},
      {"alice", "G1", "owner", "space fallback: owner of unrestricted space"},
      {"bob", "G2", "", "space fallback: restricted space"},
      {"alice", "G2", "", "space fallback: restricted space, even for its owner"},
      {"dave", "A", "", "no ownership and no shares"},
      {"admin", "A", "", "administrators get no folder role"},
      {"bob", "nowhere", "", "unknown folder"},
      {"bob", "X", "viewer", "parent cycle ends the walk, then the space"},
      {"bob", "Y", "", "parent cycle without a space"},
      {"dave", "X", "", "parent cycle, no role anywhere"},
      {"bob", "Z", "", "folder its own parent"},
      {"carol", "Z", "owner", "owner of a self-parented folder"},
  };
  RoleResolution resolution(Db());
  Access access(Db());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " on " + c.folder + ": " + c.why);
    auto role = resolution.GetUserRole(IdOf(c.folder), IdOf(c.user));
    EXPECT_EQ(TextOf(role), c.role) << (role ? "" : role.error().message);
    auto viaAccess = access.GetUserRole(IdOf(c.folder), IdOf(c.user));
    EXPECT_EQ(TextOf(viaAccess), c.role);
    EXPECT_EQ(access.HasFolderAccess(IdOf(c.folder), IdOf(c.user)), *c.role != '\0');
  }
  // Resolving many users of one folder at once, with the folder's chain read
  // once for all, answers as each single resolution does.
  std::map<std::string, std::vector<const Case*>> byFolder;
  for (const Case& c : cases) byFolder[c.folder].push_back(&c);
  for (const auto& [folder, group] : byFolder) {
    std::vector<std::string> users;
    for (const Case* c : group) users.push_back(IdOf(c->user));
    users.push_back(IdOf("dave"));  // one without a role rides along everywhere
    auto roles = resolution.GetUserRoles(IdOf(folder), users);
    ASSERT_EQ(roles.size(), users.size());
    for (size_t i = 0; i < group.size(); ++i) {
      SCOPED_TRACE(std::string(group[i]->user) + " on " + folder + " among " + std::to_string(users.size()));
      EXPECT_EQ(TextOf(roles[i]), group[i]->role);
    }
    auto single = resolution.GetUserRole(IdOf(folder), users.back());
    EXPECT_EQ(TextOf(roles.back()), TextOf(single)) << folder;
  }
}

// Resolving a whole tree top-down, each folder taking over its parent's
// walk, answers for every folder as its own resolution does: from every
// folder of the fixture as the top, for every user, through restricted
// folders, spaces and parent cycles; and a tree whose links disagree with
// the stored parents (or name folders that do not exist) too.
TEST_F(AccessTest, ATreeResolvedTopDownAnswersAsEachFolderAlone) {
  // Deeper chains than the table needs: a share inherited two and three
  // levels down, and a space fallback that differs from the parent's.
  Folder("B2", "alice", "B");
  Folder("B3", "alice", "B2");
  Folder("G1a", "alice", "G1", false, "Sp2");
  Folder("G1b", "alice", "G1a", false, "Sp1");
  RoleResolution resolution(Db());
  auto children = [&](const std::string& id) {
    auto rows = Db().QueryAll(
        "SELECT id FROM folders WHERE parent_id = ? ORDER BY id", [](const Row& r) { return r.Text(0); }, id);
    return rows ? *rows : std::vector<std::string>{};
  };
  auto treeFrom = [&](const std::string& top) {
    std::vector<RoleResolution::TreeFolder> tree{{top, std::nullopt}};
    std::set<std::string> seen{top};
    for (size_t i = 0; i < tree.size(); ++i) {
      for (const std::string& child : children(tree[i].ID)) {
        if (seen.insert(child).second) tree.push_back({child, i});
      }
    }
    return tree;
  };
  // With the folders' rows given as a tree read whole gives them, too.
  FolderRepo repo(Db());
  auto expectSame = [&](const std::string& user, std::vector<RoleResolution::TreeFolder> tree) {
    std::vector<std::optional<model::Folder>> rows;
    for (const auto& folder : tree) {
      auto row = repo.GetByID(folder.ID);
      rows.push_back(row ? std::optional(*row) : std::nullopt);
    }
    for (bool withRows : {false, true}) {
      for (size_t i = 0; i < tree.size(); ++i) {
        tree[i].Facts = withRows && rows[i] ? std::optional(RoleResolution::FolderFacts::Of(*rows[i])) : std::nullopt;
      }
      auto roles = resolution.GetUserRolesInTree(IdOf(user), tree);
      ASSERT_EQ(roles.size(), tree.size());
      for (size_t i = 0; i < tree.size(); ++i) {
        auto alone = resolution.GetUserRole(tree[i].ID, IdOf(user));
        EXPECT_EQ(TextOf(roles[i], "-"), TextOf(alone, "-"))
            << user << " on folder " << i << " of " << tree.size() << (withRows ? " with rows" : "");
      }
    }
  };
  auto all = Db().QueryAll("SELECT id FROM folders", [](const Row& r) { return r.Text(0); });
  ASSERT_TRUE(all);
  for (const char* user : {"alice", "bob", "carol", "dave", "erin", "admin"}) {
    SCOPED_TRACE(user);
    for (const std::string& top : *all) expectSame(user, treeFrom(top));
    // Links that are not the stored ones, and folders that are not there.
    expectSame(user, {{IdOf("S"), std::nullopt},
                      {IdOf("B"), 0},
                      {IdOf("D"), 1},
                      {IdOf("nowhere"), 0},
                      {IdOf("P3"), 3},
                      {IdOf("X"), std::nullopt},
                      {IdOf("Y"), 5},
                      {IdOf("X"), 6}});
  }
}

// Every folder of the fixture asked for every user at once (twice over,
// so duplicates too) answers as each user alone: owners, user and group
// shares at every level, restricted folders, spaces and parent cycles.
TEST_F(AccessTest, ManyUsersAtOnceAnswerAsEachAlone) {
  GroupShare("B", "gBob", "editor");  // a group share below a user share
  UserShare("B", "carol", "viewer");
  RoleResolution resolution(Db());
  std::vector<std::string> users;
  for (int round = 0; round < 2; ++round) {
    for (const char* user : {"alice", "bob", "carol", "dave", "erin", "admin"}) users.push_back(IdOf(user));
  }
  users.push_back("no-such-user");
  auto all = Db().QueryAll("SELECT id FROM folders", [](const Row& r) { return r.Text(0); });
  ASSERT_TRUE(all);
  all->push_back("no-such-folder");
  for (const std::string& folder : *all) {
    auto roles = resolution.GetUserRoles(folder, users);
    ASSERT_EQ(roles.size(), users.size());
    for (size_t i = 0; i < users.size(); ++i) {
      auto alone = resolution.GetUserRole(folder, users[i]);
      EXPECT_EQ(TextOf(roles[i], "-"), TextOf(alone, "-")) << "user " << i << " on " << folder;
      EXPECT_EQ(roles[i].has_value(), alone.has_value());
    }
  }
}

TEST_F(AccessTest, ResolutionErrorsCarryTheirReason) {
  RoleResolution resolution(Db());
  struct Case {
    const char* user;
    const char* folder;
    const char* text;
  };
  const Case cases[] = {
      {"bob", "D", "restricted ancestor blocks inheritance"},
      {"bob", "G2", "space is restricted, no inheritance"},
      {"dave", "A", "no permission"},
      {"bob", "C", "sql: no rows in result set"},  // the folder's own share query
      {"bob", "nowhere", "sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    auto role = resolution.GetUserRole(IdOf(c.folder), IdOf(c.user));
    ASSERT_FALSE(role) << c.user << " on " << c.folder;
    EXPECT_EQ(role.error().message, c.text);
  }
}

TEST_F(AccessTest, FolderPermission) {
  struct Case {
    const char* user;
    const char* folder;
    model::Role required;
    bool allowed;
  };
  using model::Role;
  const Case cases[] = {
      {"bob", "A", Role::Viewer, true},   {"bob", "A", Role::Editor, false},   {"bob", "S", Role::Editor, true},
      {"bob", "S", Role::Owner, false},   {"bob", "P1", Role::Owner, true},    {"bob", "D", Role::Viewer, false},
      {"carol", "H", Role::Editor, true}, {"admin", "A", Role::Viewer, false}, {"bob", "nowhere", Role::Viewer, false},
  };
  Access access(Db());
  for (const Case& c : cases) {
    EXPECT_EQ(access.HasFolderPermission(IdOf(c.folder), IdOf(c.user), c.required), c.allowed)
        << c.user << " on " << c.folder << " for " << model::ToText(c.required);
  }
}

TEST_F(AccessTest, ContentHash) {
  const std::string hidden(64, '1'), mixed(64, '2'), nowhere(64, '3'), spaced(64, '4');
  InsertFile(id_["C"], id_["alice"], "/h.bin", hidden);
  InsertFile(id_["D"], id_["alice"], "/h.bin", hidden);
  InsertFile(id_["Rsub"], id_["carol"], "/h.bin", hidden);
  InsertFile(id_["C"], id_["alice"], "/m.bin", mixed);
  InsertFile(id_["D"], id_["alice"], "/m.bin", mixed);
  InsertFile(id_["B"], id_["alice"], "/m.bin", mixed);
  InsertFile(id_["G2"], id_["carol"], "/s.bin", spaced);

  struct Case {
    const char* user;
    const std::string& hash;
    bool allowed;
  };
  const Case cases[] = {
      {"bob", hidden, false},  // only in folders he cannot read
      {"alice", hidden, true},   {"bob", mixed, true},    {"dave", mixed, false},   {"bob", nowhere, false},
      {"alice", nowhere, false}, {"carol", spaced, true}, {"alice", spaced, false},
  };
  Access access(Db());
  for (const Case& c : cases) {
    EXPECT_EQ(access.CanAccessHash(c.hash, IdOf(c.user)), c.allowed) << c.user << " " << c.hash.substr(0, 1);
  }
}

// The folders shared with each user, directly or through his groups (their
// ancestors, a cycle of them), never his own: each once with the strongest
// share, a share to him before a group's of the same role; and the role
// listed is the one the resolution gives him there.
TEST_F(AccessTest, IncomingSharesListEachFolderAtTheResolvedRole) {
  GroupShare("A", "gBob", "viewer");  // as strong as his own share on A: his own wins
  UserShare("own", "bob", "editor");  // a share on his own folder: not incoming
  struct Case {
    const char* user;
    // name:role:via for each folder, in the listing's order
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {"bob",
       {"A:viewer:user", "P2:viewer:user", "Q0:editor:user", "R:editor:user", "RsubGroup:viewer:gBob",
        "RsubMine:viewer:user", "S:editor:gBob", "Sp1:viewer:user", "Sp2:viewer:user"}},
      {"carol", {"H:editor:gTop"}},  // three levels below the group shared with
      {"erin", {"Cy:viewer:gCycB"}},
      {"dave", {}},  // gLower was shared, he sits above it
      {"alice", {}},
  };
  ShareRepo shares(Db());
  RoleResolution resolution(Db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto incoming = shares.ListIncoming(IdOf(c.user));
    ASSERT_TRUE(incoming) << incoming.error().message;
    std::vector<std::string> got;
    for (const model::IncomingShare& in : *incoming) {
      std::string via = "user";
      for (const auto& [name, id] : id_) {
        if (in.GroupID == id) via = name;
      }
      got.push_back(in.Folder.Name + ":" + std::string(model::ToText(in.Role)) + ":" + via);
      EXPECT_EQ(TextOf(resolution.GetUserRole(in.Folder.ID, IdOf(c.user))), model::ToText(in.Role)) << in.Folder.Name;
      EXPECT_EQ(in.OwnerID, in.Folder.OwnerID);
      EXPECT_EQ(in.OwnerEmail, in.OwnerID == id_["alice"] ? "alice@x" : "carol@x");
    }
    EXPECT_EQ(got, c.folders);
  }
}

// The checks read the database at the moment of the call: a new membership
// or a removed share is seen by the next check.
TEST_F(AccessTest, ChangesAreSeenByTheNextCheck) {
  Access access(Db());
  EXPECT_FALSE(access.HasFolderAccess(id_["H"], id_["dave"]));
  AddMember(id_["gMid"], id_["dave"]);
  EXPECT_TRUE(access.HasFolderPermission(id_["H"], id_["dave"], model::Role::Editor));
  ExecOk("DELETE FROM shares WHERE folder_id = ?", id_["H"]);
  EXPECT_FALSE(access.HasFolderAccess(id_["H"], id_["dave"]));
}

// Inside a caller's transaction the checks see its uncommitted rows.
TEST_F(AccessTest, RunsOnATransaction) {
  auto tx = Db().Begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->Exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES ('t', ?, ?, 'owner', ?)",
                       id_["C"], id_["bob"], id_["alice"]));
  Access inTx(*tx);
  EXPECT_TRUE(inTx.HasFolderPermission(id_["C"], id_["bob"], model::Role::Owner));
  ASSERT_TRUE(tx->Rollback());
  EXPECT_FALSE(Access(Db()).HasFolderAccess(id_["C"], id_["bob"]));
}

}  // namespace
}  // namespace fernlow::store::testing

namespace fernlow::store::testing {
namespace {

// A role that cannot be resolved for the server's own reasons answers "no
// access" and leaves its cause in the log, once per check; a plain lack of
// a role leaves nothing.
TEST_F(AccessTest, AFailedResolutionIsNoAccessAndItsCauseIsLoggedOnce) {
  Access access(Db());
  std::vector<std::string> log = fernlow::testing::LogLinesOf(
      [&] { EXPECT_FALSE(access.HasFolderPermission(id_["own"], id_["alice"], model::Role::Viewer)); });
  EXPECT_TRUE(log.empty());
  ExecOk("ALTER TABLE shares RENAME TO renamed_away");
  log = fernlow::testing::LogLinesOf(
      [&] { EXPECT_FALSE(access.HasFolderPermission(id_["own"], id_["alice"], model::Role::Viewer)); });
  ExecOk("ALTER TABLE renamed_away RENAME TO shares");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("role check on folder " + id_["own"] + ": "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("no such table: shares"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace fernlow::store::testing
