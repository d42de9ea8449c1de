// The access rules against a real database: the role order, the resolution
// of a user's role on a folder (ownership, user and group shares, group
// hierarchy, ancestors, restricted folders, spaces, cycles), and the checks
// built on it. One world of users, groups and folders serves every table.
#include "store/access.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "model/role.h"
#include "store/share_repo.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

TEST(RoleOrderTest, LevelsAndPermission) {
  struct Case {
    const char* role;
    const char* required;
    bool allowed;
  };
  const Case cases[] = {
      {"owner", "owner", true},   {"owner", "editor", true},   {"owner", "viewer", true},
      {"editor", "owner", false}, {"editor", "editor", true},  {"editor", "viewer", true},
      {"viewer", "editor", false}, {"viewer", "viewer", true}, {"", "viewer", false},
      {"admin", "viewer", false}, {"Owner", "viewer", false},  // no case folding
      {"viewer", "", true},       {"", "", true},              {"", "anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model::HasPermission(c.role, c.required), c.allowed) << c.role << " for " << c.required;
  }
  static_assert(model::roleLevel("owner") == 3 && model::roleLevel("editor") == 2 &&
                model::roleLevel("viewer") == 1 && model::roleLevel("") == 0 && model::roleLevel("member") == 0);
}

class AccessTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) id[name] = insertUser(std::string(name) + "@x");
    id["admin"] = insertUser("admin@x", "admin");

    // Groups: carol sits three levels below gTop; dave is in gUpper, above
    // gLower; erin's groups point at each other.
    group("gTop", std::nullopt);
    group("gMid", "gTop");
    group("gLeaf", "gMid");
    addMember(id["gLeaf"], id["carol"]);
    group("gBob", std::nullopt);
    addMember(id["gBob"], id["bob"]);
    group("gUpper", std::nullopt);
    group("gLower", "gUpper");
    addMember(id["gUpper"], id["dave"]);
    group("gCycA", std::nullopt);
    group("gCycB", "gCycA");
    execOk("UPDATE groups_ SET parent_id = ? WHERE id = ?", id["gCycB"], id["gCycA"]);
    addMember(id["gCycA"], id["erin"]);

    // Ownership near and far, and the nearest level winning.
    folder("own", "bob");
    folder("P0", "bob", std::nullopt, true);
    folder("P1", "alice", "P0");
    folder("P2", "alice", "P1");
    folder("P3", "alice", "P2");
    userShare("P2", "bob", "viewer");
    folder("Q0", "alice");
    folder("Q1", "bob", "Q0");
    folder("Q2", "alice", "Q1");
    userShare("Q0", "bob", "editor");

    // Shares to the user and to groups.
    folder("S", "alice");
    userShare("S", "bob", "viewer");
    groupShare("S", "gBob", "editor");
    folder("H", "alice");
    groupShare("H", "gTop", "editor");
    folder("L", "alice");
    groupShare("L", "gLower", "viewer");
    folder("Cy", "alice");
    groupShare("Cy", "gCycB", "viewer");

    // Restricted folders in a shared chain.
    folder("A", "alice");
    userShare("A", "bob", "viewer");
    folder("B", "alice", "A");
    folder("C", "alice", "B", true);
    folder("D", "alice", "C");
    folder("R", "alice", std::nullopt, true);
    userShare("R", "bob", "editor");
    folder("Rsub", "carol", "R");
    folder("RsubMine", "carol", "R");
    userShare("RsubMine", "bob", "viewer");
    folder("RsubGroup", "carol", "R");
    groupShare("RsubGroup", "gBob", "viewer");

    // Spaces: F1/F2 lie directly in them, G1/G2 only name them (the walk
    // does not reach the space, so the fallback decides).
    space("Sp1", "alice", false);
    userShare("Sp1", "bob", "viewer");
    space("Sp2", "alice", true);
    userShare("Sp2", "bob", "viewer");
    folder("F1", "carol", "Sp1", false, "Sp1");
    folder("F2", "carol", "Sp2", false, "Sp2");
    folder("G1", "carol", std::nullopt, false, "Sp1");
    folder("G2", "carol", std::nullopt, false, "Sp2");

    // Parent cycles: X ↔ Y (X in space Sp1), Z its own parent.
    folder("X", "carol", std::nullopt, false, "Sp1");
    folder("Y", "carol", "X");
    execOk("UPDATE folders SET parent_id = ? WHERE id = ?", id["Y"], id["X"]);
    folder("Z", "carol");
    execOk("UPDATE folders SET parent_id = ? WHERE id = ?", id["Z"], id["Z"]);
  }

  void group(const std::string& name, std::optional<std::string> parent) {
    id[name] = insertGroup(id["alice"], name, parent ? std::optional(id[*parent]) : std::nullopt);
  }
  void folder(const std::string& name, const std::string& owner, std::optional<std::string> parent = std::nullopt,
              bool restricted = false, std::optional<std::string> space = std::nullopt) {
    id[name] = insertFolder(id[owner], "/" + name, parent ? std::optional(id[*parent]) : std::nullopt);
    execOk("UPDATE folders SET restricted = ?, space_id = ? WHERE id = ?", restricted,
           space ? std::optional(id[*space]) : std::nullopt, id[name]);
  }
  void space(const std::string& name, const std::string& owner, bool restricted) {
    id[name] = insertSpace(id[owner], name, "department", restricted);
  }
  void userShare(const std::string& folderName, const std::string& user, const char* role) {
    insertUserShare(id[folderName], id[user], role, id["alice"]);
  }
  void groupShare(const std::string& folderName, const std::string& groupName, const char* role) {
    insertGroupShare(id[folderName], id[groupName], role, id["alice"]);
  }
  // The id of a named row; unknown names stand for a folder that does not exist.
  std::string idOf(const std::string& name) { return id.contains(name) ? id[name] : "no-such-" + name; }

  std::map<std::string, std::string> id;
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
  ShareRepo shares(db());
  Access access(db());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " on " + c.folder + ": " + c.why);
    auto role = shares.GetUserRole(idOf(c.folder), idOf(c.user));
    EXPECT_EQ(role.value_or(""), c.role) << (role ? "" : role.error().message);
    auto viaAccess = access.GetUserRole(idOf(c.folder), idOf(c.user));
    EXPECT_EQ(viaAccess.value_or(""), c.role);
    EXPECT_EQ(access.HasFolderAccess(idOf(c.folder), idOf(c.user)), *c.role != '\0');
  }
}

TEST_F(AccessTest, ResolutionErrorsCarryTheirReason) {
  ShareRepo shares(db());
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
    auto role = shares.GetUserRole(idOf(c.folder), idOf(c.user));
    ASSERT_FALSE(role) << c.user << " on " << c.folder;
    EXPECT_EQ(role.error().message, c.text);
  }
}

TEST_F(AccessTest, FolderPermission) {
  struct Case {
    const char* user;
    const char* folder;
    const char* required;
    bool allowed;
  };
  const Case cases[] = {
      {"bob", "A", "viewer", true},   {"bob", "A", "editor", false}, {"bob", "S", "editor", true},
      {"bob", "S", "owner", false},   {"bob", "P1", "owner", true},  {"bob", "D", "viewer", false},
      {"carol", "H", "editor", true}, {"admin", "A", "viewer", false}, {"bob", "nowhere", "", false},
  };
  Access access(db());
  for (const Case& c : cases) {
    EXPECT_EQ(access.HasFolderPermission(idOf(c.folder), idOf(c.user), c.required), c.allowed)
        << c.user << " on " << c.folder << " for " << c.required;
  }
}

TEST_F(AccessTest, ContentHash) {
  const std::string hidden(64, '1'), mixed(64, '2'), nowhere(64, '3'), spaced(64, '4');
  insertFile(id["C"], id["alice"], "/h.bin", hidden);
  insertFile(id["D"], id["alice"], "/h.bin", hidden);
  insertFile(id["Rsub"], id["carol"], "/h.bin", hidden);
  insertFile(id["C"], id["alice"], "/m.bin", mixed);
  insertFile(id["D"], id["alice"], "/m.bin", mixed);
  insertFile(id["B"], id["alice"], "/m.bin", mixed);
  insertFile(id["G2"], id["carol"], "/s.bin", spaced);

  struct Case {
    const char* user;
    const std::string& hash;
    bool allowed;
  };
  const Case cases[] = {
      {"bob", hidden, false},  // only in folders he cannot read
      {"alice", hidden, true}, {"bob", mixed, true}, {"dave", mixed, false}, {"bob", nowhere, false},
      {"alice", nowhere, false}, {"carol", spaced, true}, {"alice", spaced, false},
  };
  Access access(db());
  for (const Case& c : cases) {
    EXPECT_EQ(access.CanAccessHash(c.hash, idOf(c.user)), c.allowed) << c.user << " " << c.hash.substr(0, 1);
  }
}

TEST_F(AccessTest, RestrictedAncestorBlock) {
  struct Case {
    const char* user;
    const char* folder;
    bool blocked;
    const char* why;
  };
  const Case cases[] = {
      {"alice", "Rsub", true, "owner of the restricted parent is still blocked"},
      {"carol", "Rsub", false, "owner of the folder"},
      {"bob", "RsubMine", false, "share in his own name"},
      {"bob", "RsubGroup", true, "a group share does not lift the block"},
      {"bob", "D", true, "restricted grandparent"},
      {"bob", "C", false, "the folder itself restricted, nothing above"},
      {"bob", "B", false, "no restricted ancestor"},
      {"bob", "P3", true, "restricted ancestor he owns"},
      {"dave", "G2", true, "restricted space he does not own"},
      {"alice", "G2", false, "owner of the restricted space"},
      {"dave", "G1", false, "unrestricted space"},
      {"bob", "X", false, "parent cycle ends the walk"},
      {"bob", "Z", false, "folder its own parent"},
      {"bob", "nowhere", false, "unknown folder"},
  };
  Access access(db());
  for (const Case& c : cases) {
    EXPECT_EQ(access.IsBlockedByRestrictedAncestor(idOf(c.folder), idOf(c.user)), c.blocked)
        << c.user << " on " << c.folder << ": " << c.why;
  }
}

// The checks read the database at the moment of the call: a new membership
// or a removed share is seen by the next check.
TEST_F(AccessTest, ChangesAreSeenByTheNextCheck) {
  Access access(db());
  EXPECT_FALSE(access.HasFolderAccess(id["H"], id["dave"]));
  addMember(id["gMid"], id["dave"]);
  EXPECT_TRUE(access.HasFolderPermission(id["H"], id["dave"], "editor"));
  execOk("DELETE FROM shares WHERE folder_id = ?", id["H"]);
  EXPECT_FALSE(access.HasFolderAccess(id["H"], id["dave"]));
}

// Inside a caller's transaction the checks see its uncommitted rows.
TEST_F(AccessTest, RunsOnATransaction) {
  auto tx = db().begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES ('t', ?, ?, 'owner', ?)",
                       id["C"], id["bob"], id["alice"]));
  Access inTx(*tx);
  EXPECT_TRUE(inTx.HasFolderPermission(id["C"], id["bob"], "owner"));
  ASSERT_TRUE(tx->rollback());
  EXPECT_FALSE(Access(db()).HasFolderAccess(id["C"], id["bob"]));
}

}  // namespace
}  // namespace fernlow::store::testing
