// FolderTombstoneRepo: what stays of deleted folders, the subtree walk over
// living and deleted folders, and their roles resolved from the facts the
// walk read.
#include "store/folder_tombstone_repo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/role.h"
#include "store/role_resolution.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

class FolderTombstoneRepoTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ann_ = InsertUser("ann@example.com");
    bob_ = InsertUser("bob@example.com");
    // R ─┬─ A ── B
    //    └─ C (restricted) ── D
    name_[id_["R"] = InsertFolder(ann_, "/R")] = "R";
    name_[id_["A"] = InsertFolder(ann_, "/R/A", id_["R"])] = "A";
    name_[id_["B"] = InsertFolder(ann_, "/R/A/B", id_["A"])] = "B";
    name_[id_["C"] = InsertFolder(ann_, "/R/C", id_["R"])] = "C";
    name_[id_["D"] = InsertFolder(ann_, "/R/C/D", id_["C"])] = "D";
    ExecOk("UPDATE folders SET restricted = 1 WHERE id = ?", id_["C"]);
    InsertUserShare(id_["R"], bob_, "viewer", ann_);
  }

  // Deletes the folders, deepest first, each leaving its tombstone as a
  // deletion does.
  void Delete(const std::vector<std::string>& names) {
    FolderTombstoneRepo tombstones(Db());
    for (const std::string& name : names) {
      ASSERT_TRUE(tombstones.Record(id_[name]));
      ExecOk("DELETE FROM folders WHERE id = ?", id_[name]);
    }
  }

  // The lineage as names, in its order.
  std::vector<std::string> Names(const std::vector<LineageFolder>& lineage) {
    std::vector<std::string> names;
    for (const LineageFolder& f : lineage) names.push_back(name_[f.ID]);
    return names;
  }

  // The user's roles over the lineage of R ("-" for none), walked as the
  // event listing walks it, with the facts it read.
  std::map<std::string, std::string> Roles(const std::string& user) {
    auto lineage = FolderTombstoneRepo(Db()).ListLineage(id_["R"]);
    EXPECT_TRUE(lineage) << lineage.error().message;
    std::vector<RoleResolution::TreeFolder> tree;
    std::map<std::string, size_t> index;
    for (const LineageFolder& f : *lineage) {
      std::optional<size_t> parent;
      if (f.Facts.ParentID && index.contains(*f.Facts.ParentID)) parent = index[*f.Facts.ParentID];
      index[f.ID] = tree.size();
      tree.push_back({f.ID, parent, f.Facts});
    }
    auto roles = RoleResolution(Db()).GetUserRolesInTree(user, tree);
    std::map<std::string, std::string> named;
    for (size_t i = 0; i < tree.size(); ++i) {
      named[name_[tree[i].ID]] = roles[i] ? std::string(model::ToText(*roles[i])) : "-";
    }
    return named;
  }

  std::string ann_, bob_;
  std::map<std::string, std::string> id_, name_;
};

TEST_F(FolderTombstoneRepoTest, TheLineageHoldsLivingAndDeletedFoldersParentsFirst) {
  Delete({"B", "D", "C"});
  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"from the top: breadth first", "R", {"R", "A", "C", "B", "D"}},
      {"from a living folder", "A", {"A", "B"}},
      {"from a deleted folder", "C", {"C", "D"}},
      {"from a folder that never was", "nowhere", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lineage = FolderTombstoneRepo(Db()).ListLineage(id_.contains(c.root) ? id_[c.root] : c.root);
    ASSERT_TRUE(lineage) << lineage.error().message;
    EXPECT_EQ(Names(*lineage), c.want);
  }
  // A tombstone keeps where the folder stood and what its role needs.
  auto lineage = FolderTombstoneRepo(Db()).ListLineage(id_["C"]);
  ASSERT_TRUE(lineage && lineage->size() == 2u);
  EXPECT_EQ((*lineage)[0].Facts.OwnerID, ann_);
  EXPECT_EQ((*lineage)[0].Facts.ParentID, id_["R"]);
  EXPECT_TRUE((*lineage)[0].Facts.Restricted);
  EXPECT_EQ((*lineage)[1].Facts.ParentID, id_["C"]);
}

// A deleted folder is resolved as it stood, without the shares that went
// with it: inherited access reaches it, a restricted one only its owner.
// Living folders answer as their own resolution does.
TEST_F(FolderTombstoneRepoTest, DeletedFoldersAreResolvedFromTheirTombstones) {
  using Named = std::map<std::string, std::string>;
  const Named before = {{"R", "viewer"}, {"A", "viewer"}, {"B", "viewer"}, {"C", "-"}, {"D", "-"}};
  EXPECT_EQ(Roles(bob_), before);
  InsertUserShare(id_["D"], bob_, "editor", ann_);
  EXPECT_EQ(Roles(bob_)["D"], "editor");

  Delete({"B", "D", "C"});
  EXPECT_EQ(Roles(bob_), before);
  EXPECT_EQ(Roles(ann_), (Named{{"R", "owner"}, {"A", "owner"}, {"B", "owner"}, {"C", "owner"}, {"D", "owner"}}));
}

// A stored cycle of parent links ends the walk.
TEST_F(FolderTombstoneRepoTest, ACycleEndsTheLineage) {
  ExecOk("INSERT INTO folder_tombstones (id, parent_id, owner_id) VALUES ('t1', 't2', ?), ('t2', 't1', ?)", ann_, ann_);
  auto lineage = FolderTombstoneRepo(Db()).ListLineage("t1");
  ASSERT_TRUE(lineage) << lineage.error().message;
  EXPECT_EQ(lineage->size(), 2u);
}

}  // namespace
}  // namespace fernlow::store::testing
