// FolderRepo against a real database: rows as stored and read back, the
// per-user listings with group inheritance, the multi-statement update on a
// caller's transaction, and the descendant path rewrite.
#include "store/folder_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using model::SpaceType;

using FolderRepoTest = StoreTest;

// Keeps the order of the rows, so comparing the result with a literal list also checks how a
// listing sorts.
std::vector<std::string> Names(const std::vector<model::Folder>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.Name);
  return out;
}

// The first folder leaves out both optional references and must read back without them; the second
// sets both, so each is checked absent and present.
TEST_F(FolderRepoTest, CreateStoresDefaultsAndOptionalReferences) {
  FolderRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string space = InsertSpace(owner, "Team", "project");

  auto top = repo.Create("Docs", "/Docs", owner, std::nullopt, std::nullopt);
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(top->ID.size(), 36u);
  EXPECT_EQ(top->Name, "Docs");
  EXPECT_EQ(top->Path, "/Docs");
  EXPECT_EQ(top->OwnerID, owner);
  EXPECT_FALSE(top->ParentID);
  EXPECT_FALSE(top->SpaceID);
  EXPECT_EQ(top->SpaceType, SpaceType::None);
  EXPECT_FALSE(top->Restricted);
  EXPECT_EQ(top->MerkleHash, "");
  EXPECT_FALSE(top->CreatedAt.IsZero());

  auto sub = repo.Create("Sub", "/Docs/Sub", owner, top->ID, space);
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ(sub->ParentID, top->ID);
  EXPECT_EQ(sub->SpaceID, space);

  // Reads the row a second time through its ID, so the check rests on what the database holds and
  // not only on what Create returned.
  auto again = repo.GetByID(sub->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path, "/Docs/Sub");
}

// Each refused call breaks one rule only: the paths "/x" and "/y" are still free, so nothing but
// the unknown parent or space can make those inserts fail.
TEST_F(FolderRepoTest, CreateRefusesTakenPathAndUnknownReferences) {
  FolderRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string other = InsertUser("other@example.com");
  ASSERT_TRUE(repo.Create("Docs", "/Docs", owner, std::nullopt, std::nullopt));

  auto taken = repo.Create("Docs", "/Docs", owner, std::nullopt, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(ConstraintFailed(taken.error(), "UNIQUE")) << taken.error().message;
  // Paths are unique per owner only.
  EXPECT_TRUE(repo.Create("Docs", "/Docs", other, std::nullopt, std::nullopt));

  auto noParent = repo.Create("x", "/x", owner, std::string("no-such-folder"), std::nullopt);
  ASSERT_FALSE(noParent);
  EXPECT_TRUE(ConstraintFailed(noParent.error(), "FOREIGN KEY")) << noParent.error().message;
  auto noSpace = repo.Create("y", "/y", owner, std::nullopt, std::string("no-such-space"));
  ASSERT_FALSE(noSpace);
  EXPECT_TRUE(ConstraintFailed(noSpace.error(), "FOREIGN KEY")) << noSpace.error().message;
  // The two rows are the "/Docs" of each owner; none of the three refused calls left a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 2);
}

TEST_F(FolderRepoTest, GetByIDOfUnknownFolderIsNotFound) {
  FolderRepo repo(Db());
  auto missing = repo.GetByID("no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message, kNoRowsText);
}

// Two group chains are built: leaf lies below mid, which lies below top, and below lies below
// above. The user joins leaf and above, so shares to mid and top reach the user through the
// ancestors of leaf, while a share to below does not, because access is passed from a group down
// to its subgroups and not up.
TEST_F(FolderRepoTest, ListByParentShowsOwnedAndDirectlySharedChildrenOnce) {
  FolderRepo repo(Db());
  std::string user = InsertUser("user@example.com");
  std::string owner = InsertUser("owner@example.com");
  std::string top = InsertGroup(owner, "top");
  std::string mid = InsertGroup(owner, "mid", top);
  std::string leaf = InsertGroup(owner, "leaf", mid);
  std::string onlyAbove = InsertGroup(owner, "above");
  std::string below = InsertGroup(owner, "below", onlyAbove);
  AddMember(leaf, user);
  AddMember(onlyAbove, user);

  std::string mine = InsertFolder(user, "/Mine");
  std::string direct = InsertFolder(owner, "/Direct");
  std::string viaAncestorGroup = InsertFolder(owner, "/ViaTopGroup");
  std::string twice = InsertFolder(owner, "/Twice");
  std::string viaSubgroup = InsertFolder(owner, "/ViaSubgroup");
  // Exists without any share, so it must be missing from the user's listing.
  InsertFolder(owner, "/NotShared");
  std::string shownChild = InsertFolder(owner, "/Direct/Shared", direct);
  InsertFolder(owner, "/Direct/Inherited", direct);
  InsertUserShare(direct, user, "viewer", owner);
  InsertGroupShare(viaAncestorGroup, top, "viewer", owner);  // user is in leaf, below top
  // Three routes lead to this folder: the user's own share, the group leaf and its parent mid. A
  // listing that returned one row per matching share would show it three times.
  InsertUserShare(twice, user, "viewer", owner);
  InsertGroupShare(twice, leaf, "editor", owner);
  InsertGroupShare(twice, mid, "viewer", owner);
  // A share to a subgroup does not reach members of its parent group.
  InsertGroupShare(viaSubgroup, below, "viewer", owner);
  InsertUserShare(shownChild, user, "viewer", owner);

  // No parent means the top level. Of the six top-level folders of both users, NotShared and
  // ViaSubgroup drop out, and the rest come sorted by name. "/Direct/Shared" is missing although
  // it is shared with the user, because it has a parent.
  auto tops = repo.ListByParent(std::nullopt, user);
  ASSERT_TRUE(tops) << tops.error().message;
  EXPECT_EQ(Names(*tops), (std::vector<std::string>{"Direct", "Mine", "Twice", "ViaTopGroup"}));

  // A share on the parent is not enough to be listed among its children.
  auto children = repo.ListByParent(direct, user);
  ASSERT_TRUE(children) << children.error().message;
  EXPECT_EQ(Names(*children), (std::vector<std::string>{"Shared"}));

  // The owner needs no share: both children are listed, including the one the user could not see.
  auto ownersView = repo.ListByParent(direct, owner);
  ASSERT_TRUE(ownersView);
  EXPECT_EQ(Names(*ownersView), (std::vector<std::string>{"Inherited", "Shared"}));

  // A folder without children gives an empty list and no error.
  auto none = repo.ListByParent(std::string(mine), owner);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The user reaches one space by owning it and one through a group. A third is shared with nobody,
// which separates the per-user listing from the overall one.
TEST_F(FolderRepoTest, SpacesAreListedPerUserAndOverall) {
  FolderRepo repo(Db());
  std::string user = InsertUser("user@example.com");
  std::string owner = InsertUser("owner@example.com");
  std::string group = InsertGroup(owner, "team");
  AddMember(group, user);

  auto own = repo.CreateSpace("Zeta", "/Zeta", user, SpaceType::Personal, true);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->SpaceType, SpaceType::Personal);
  EXPECT_TRUE(own->Restricted);
  EXPECT_FALSE(own->ParentID);
  EXPECT_FALSE(own->SpaceID);
  auto shared = repo.CreateSpace("Alpha", "/Alpha", owner, SpaceType::Department, false);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->Restricted);
  auto hidden = repo.CreateSpace("Hidden", "/Hidden", owner, SpaceType::Project, false);
  ASSERT_TRUE(hidden);
  InsertGroupShare(shared->ID, group, "viewer", owner);
  // A shared plain folder is not a space.
  std::string plain = InsertFolder(owner, "/Plain");
  InsertUserShare(plain, user, "editor", owner);

  // Alpha comes from the group share and Zeta from ownership. They were created in the reverse
  // order, so the sorting by name shows as well.
  auto mine = repo.ListSpaces(user);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(Names(*mine), (std::vector<std::string>{"Alpha", "Zeta"}));

  // Takes no user, so Hidden appears too; the plain folder is still left out, here and in the
  // count of 3.
  auto all = repo.ListAllSpaces();
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"Alpha", "Hidden", "Zeta"}));
  auto n = repo.CountSpaces();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
}

TEST_F(FolderRepoTest, UpdateSpaceChangesNameTypeAndFlagButKeepsPath) {
  FolderRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string space = InsertSpace(owner, "Old", "project");
  // Sets the time far back so that an update is certain to change it, without the test having to
  // wait for the clock to move on.
  ExecOk("UPDATE folders SET updated_at = '2001-01-01 00:00:00' WHERE id = ?", space);

  auto updated = repo.UpdateSpace(space, "New", SpaceType::Department, true);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Name, "New");
  // The path still carries the old name: a rename through UpdateSpace does not touch it.
  EXPECT_EQ(updated->Path, "/Old");
  EXPECT_EQ(updated->SpaceType, SpaceType::Department);
  EXPECT_TRUE(updated->Restricted);
  EXPECT_NE(updated->UpdatedAt, ParseDbTime("2001-01-01 00:00:00"));

  // The type None turns it into a plain folder.
  auto plain = repo.UpdateSpace(space, "New", SpaceType::None, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->SpaceType, SpaceType::None);
  // The folder was the only space, so the count falls from 1 to 0 once its type is None, though
  // the row itself remains.
  auto n = repo.CountSpaces();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  auto missing = repo.UpdateSpace("no-such-folder", "x", SpaceType::None, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

// The steps build on each other: the folder x keeps the name "y" from the first update while the
// second one moves it, which shows that an omitted argument leaves its column as it was.
TEST_F(FolderRepoTest, UpdateSetsGivenPropertiesOnly) {
  FolderRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string a = InsertFolder(owner, "/A");
  std::string b = InsertFolder(owner, "/B");
  std::string x = InsertFolder(owner, "/A/x", a);
  // Backdates every folder, so the check after the rename can tell that Update set a new time.
  ExecOk("UPDATE folders SET updated_at = '2001-01-01 00:00:00'");

  // Only the name is given, so the path stays "/A/x" and no longer matches it. Update does not
  // work out a path from the name; a caller that wants both changed must pass both.
  auto renamed = repo.Update(x, std::string("y"), std::nullopt, std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->Name, "y");
  EXPECT_EQ(renamed->Path, "/A/x");
  EXPECT_EQ(renamed->ParentID, a);
  EXPECT_NE(renamed->UpdatedAt, ParseDbTime("2001-01-01 00:00:00"));

  // A move needs the new parent and the new path together, since neither is derived from the
  // other.
  auto moved = repo.Update(x, std::nullopt, b, std::string("/B/y"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->Name, "y");
  EXPECT_EQ(moved->ParentID, b);
  EXPECT_EQ(moved->Path, "/B/y");

  // A parent that does not exist is refused by the reference rule; the
  // name set before it stays (no transaction of its own).
  auto badParent = repo.Update(x, std::string("z"), std::string("no-such-folder"), std::nullopt);
  ASSERT_FALSE(badParent);
  EXPECT_TRUE(ConstraintFailed(badParent.error(), "FOREIGN KEY")) << badParent.error().message;
  // The name is written before the parent is refused, so a failed Update can leave a partial
  // change. A caller that needs all or nothing must run it on a transaction and roll back.
  EXPECT_EQ(repo.GetByID(x)->Name, "z");

  auto missing = repo.Update("no-such-folder", std::string("n"), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

// The example of a rename: /Docs → /Papers moves every path below it,
// whoever owns the subfolder, and nothing else whose path merely looks alike.
TEST_F(FolderRepoTest, UpdateChildPathsRewritesOnlyTheSubtree) {
  FolderRepo repo(Db());
  std::string user = InsertUser("user@example.com");
  std::string other = InsertUser("other@example.com");
  std::string docs = InsertFolder(user, "/Docs");
  std::string a = InsertFolder(user, "/Docs/a", docs);
  std::string b = InsertFolder(user, "/Docs/a/b", a);
  // Belongs to another user but hangs below the renamed folder by its parent link, so its path
  // must change.
  std::string byOther = InsertFolder(other, "/Docs/c", docs);  // created by someone else inside
  // Has exactly the old path, yet is not below the renamed folder. Matching on the path text alone
  // would wrongly rewrite its child "/Docs/a".
  std::string othersDocs = InsertFolder(other, "/Docs");
  std::string othersA = InsertFolder(other, "/Docs/a", othersDocs);
  // Begins with the same letters as "/Docs" but is a different folder; its child guards against a
  // prefix match that ignores the separator.
  std::string docsx = InsertFolder(user, "/Docsx");
  std::string docsxA = InsertFolder(user, "/Docsx/a", docsx);
  // Differs only in case, so a comparison that ignores case would be tempted to take "/docs/a"
  // along.
  std::string lower = InsertFolder(user, "/docs");
  std::string lowerA = InsertFolder(user, "/docs/a", lower);

  // Update writes the path of the folder itself, and UpdateChildPaths then handles those below it.
  // Both get the same new path, or parent and children would disagree.
  ASSERT_TRUE(repo.Update(docs, std::string("Papers"), std::nullopt, std::string("/Papers")));
  // The old prefix is cut off and the new one put in its place: "/Docs/a/b" keeps "/a/b" and
  // becomes "/Papers/a/b", at whatever depth the folder lies.
  auto s = repo.UpdateChildPaths(docs, "/Docs", "/Papers");
  ASSERT_TRUE(s) << s.error().message;

  struct Want {
    std::string id;
    std::string path;
  };
  for (const Want& w : std::vector<Want>{{docs, "/Papers"},
                                         {a, "/Papers/a"},
                                         {b, "/Papers/a/b"},
                                         {byOther, "/Papers/c"},
                                         {othersDocs, "/Docs"},
                                         {othersA, "/Docs/a"},
                                         {docsxA, "/Docsx/a"},
                                         {lowerA, "/docs/a"}}) {
    auto f = repo.GetByID(w.id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Path, w.path) << w.id;
  }
}

// LIKE-style wildcards in the old prefix are plain characters, and a child
// whose path does not begin with the old prefix and "/" is left alone.
TEST_F(FolderRepoTest, UpdateChildPathsTakesPrefixLiterally) {
  FolderRepo repo(Db());
  std::string user = InsertUser("user@example.com");
  std::string top = InsertFolder(user, "/a_%");
  std::string child = InsertFolder(user, "/a_%/k", top);
  // As a LIKE pattern, "/a_%/%" would match this path: "_" takes "b", the first "%" takes "c" and
  // the last one "k". The row is also a child of top by its parent link, so only a literal
  // comparison of the prefix keeps it unchanged.
  std::string stray = InsertFolder(user, "/abc/k", top);  // inconsistent row, not under the prefix

  ASSERT_TRUE(repo.UpdateChildPaths(top, "/a_%", "/n"));
  // The four characters "/a_%" are replaced by "/n", and the rest, "/k", stays.
  EXPECT_EQ(repo.GetByID(child)->Path, "/n/k");
  EXPECT_EQ(repo.GetByID(stray)->Path, "/abc/k");
}

// The folder update of the service runs Update and UpdateChildPaths in one
// transaction: on rollback nothing of either remains, on commit both do.
TEST_F(FolderRepoTest, UpdateAndUpdateChildPathsRunOnCallersTransaction) {
  std::string user = InsertUser("user@example.com");
  std::string a = InsertFolder(user, "/A");
  std::string x = InsertFolder(user, "/A/x", a);
  std::string y = InsertFolder(user, "/A/x/y", x);
  // Gives every row a known time, so that the check after the rollback can show that the timestamp
  // was restored too.
  ExecOk("UPDATE folders SET updated_at = '2001-01-01 00:00:00'");

  {
    auto tx = Db().Begin();
    ASSERT_TRUE(tx) << tx.error().message;
    // The repo is built on the transaction instead of the database, so both calls and the read
    // below belong to it.
    FolderRepo inTx(*tx);
    auto updated = inTx.Update(a, std::string("B"), std::nullopt, std::string("/B"));
    ASSERT_TRUE(updated) << updated.error().message;
    ASSERT_TRUE(inTx.UpdateChildPaths(a, "/A", "/B"));
    // Visible inside the transaction...
    EXPECT_EQ(inTx.GetByID(y)->Path, "/B/x/y");
    // Undoes the changes of both calls at once; the block then ends, so the transaction object is
    // gone before the rows are read again through the database.
    ASSERT_TRUE(tx->Rollback());
  }
  FolderRepo repo(Db());
  auto top = repo.GetByID(a);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Name, "A");
  EXPECT_EQ(top->Path, "/A");
  // The time set by Update is undone along with name and path.
  EXPECT_EQ(top->UpdatedAt, ParseDbTime("2001-01-01 00:00:00"));
  EXPECT_EQ(repo.GetByID(x)->Path, "/A/x");
  EXPECT_EQ(repo.GetByID(y)->Path, "/A/x/y");

  {
    // The same two calls again, which can start from "/A" because the rollback restored it; this
    // time they end in a commit.
    auto tx = Db().Begin();
    ASSERT_TRUE(tx);
    FolderRepo inTx(*tx);
    ASSERT_TRUE(inTx.Update(a, std::string("B"), std::nullopt, std::string("/B")));
    ASSERT_TRUE(inTx.UpdateChildPaths(a, "/A", "/B"));
    ASSERT_TRUE(tx->Commit());
  }
  // Read through the repo on the database, so the result was stored and not just seen within the
  // transaction.
  EXPECT_EQ(repo.GetByID(a)->Path, "/B");
  EXPECT_EQ(repo.GetByID(y)->Path, "/B/x/y");
}

// The subtree walks follow parent links whoever owns the folders, and end
// on a cycle of parent links that the database holds.
TEST_F(FolderRepoTest, SubtreeWalksFollowParentLinksAndEndOnCycles) {
  FolderRepo repo(Db());
  std::string ann = InsertUser("ann@example.com");
  std::string bob = InsertUser("bob@example.com");
  std::string space = InsertSpace(ann, "Team", "project");
  std::string a = InsertFolder(ann, "/A");
  std::string x = InsertFolder(bob, "/A/x", a);  // another owner's child
  std::string y = InsertFolder(ann, "/A/x/y", x);
  // Its path starts with the same text as "/A", but no parent link joins the two, so it must stay
  // out of every walk from a.
  std::string apart = InsertFolder(ann, "/A2");

  auto ids = repo.ListSubtreeIDs(a);
  ASSERT_TRUE(ids) << ids.error().message;
  // The starting folder comes first; the order of the others is not checked, hence the sort. The
  // expected list is sorted too, because the IDs are not known in advance.
  EXPECT_EQ(ids->front(), a);
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> want{a, x, y};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);

  // The first argument is the possible ancestor, the second the folder whose parents are followed.
  // A folder counts as its own ancestor, and swapping the arguments changes the answer, as a and y
  // show.
  EXPECT_TRUE(*repo.IsSelfOrAncestor(a, a));
  EXPECT_TRUE(*repo.IsSelfOrAncestor(a, y));
  EXPECT_FALSE(*repo.IsSelfOrAncestor(y, a));
  EXPECT_FALSE(*repo.IsSelfOrAncestor(apart, y));

  // Sets the space on x itself and on y below it, although they have different owners; the parent
  // a is left alone.
  ASSERT_TRUE(repo.SetSubtreeSpace(x, space));
  EXPECT_FALSE(repo.GetByID(a)->SpaceID);
  EXPECT_EQ(repo.GetByID(x)->SpaceID, space);
  EXPECT_EQ(repo.GetByID(y)->SpaceID, space);
  // Passing no space clears the reference across the same subtree.
  ASSERT_TRUE(repo.SetSubtreeSpace(x, std::nullopt));
  EXPECT_FALSE(repo.GetByID(y)->SpaceID);

  // A cycle a → y → x → a: the walks still end.
  ExecOk("UPDATE folders SET parent_id = ? WHERE id = ?", y, a);
  // Each of the three folders is listed once, though following the links would lead round without
  // end.
  EXPECT_EQ(repo.ListSubtreeIDs(a)->size(), 3u);
  // Going up from a now leads to y and then to x, so x has become an ancestor of a.
  EXPECT_TRUE(*repo.IsSelfOrAncestor(x, a));
  // The folder looked for is not on the cycle, so the walk finds no match to stop at and must
  // notice by itself that it has come round.
  EXPECT_FALSE(*repo.IsSelfOrAncestor(apart, a));
}

// A parent's children and a whole subtree, whoever owns the folders and
// whatever is restricted (what a user may see of them is the role
// resolution's): by name, each once on a cycle, nothing being deleted.
TEST_F(FolderRepoTest, ChildrenAndSubtreeOfEveryOwner) {
  FolderRepo repo(Db());
  std::string ann = InsertUser("ann@example.com");
  std::string bob = InsertUser("bob@example.com");
  std::string top = InsertFolder(ann, "/T");
  std::string own = InsertFolder(bob, "/T/own", top);
  std::string closed = InsertFolder(ann, "/T/closed", top);
  // Restricting the folder must change nothing here: it and its child are still listed.
  ExecOk("UPDATE folders SET restricted = 1 WHERE id = ?", closed);
  InsertFolder(bob, "/T/closed/inner", closed);
  std::string leaving = InsertFolder(ann, "/T/leaving", top);
  InsertFolder(ann, "/T/leaving/below", leaving);
  // Marks the folder and its child as being deleted. The inner SELECT stands for a single value in
  // the list, which is enough because "/T/leaving" has just one child.
  ExecOk("UPDATE folders SET deleting_by = ? WHERE id IN (?, (SELECT id FROM folders WHERE parent_id = ?))", ann,
         leaving, leaving);
  InsertFolder(ann, "/Elsewhere");

  // Only direct children are returned, so "inner" is missing, and "leaving" is left out because of
  // its mark.
  EXPECT_EQ(Names(*repo.ListChildren(top)), (std::vector<std::string>{"closed", "own"}));
  EXPECT_TRUE(repo.ListChildren(own)->empty());
  // The starting folder is part of the result. It leads because capital letters sort before small
  // ones here, not because it is the root; ignoring case, "T" would come last.
  EXPECT_EQ(Names(*repo.ListSubtree(top)), (std::vector<std::string>{"T", "closed", "inner", "own"}));
  EXPECT_EQ(Names(*repo.ListSubtree(closed)), (std::vector<std::string>{"closed", "inner"}));
  // An unknown root gives an empty list, not an error, and so does a root that is itself being
  // deleted.
  EXPECT_TRUE(repo.ListSubtree("no-such-folder")->empty());
  EXPECT_TRUE(repo.ListSubtree(leaving)->empty());

  ExecOk("UPDATE folders SET parent_id = ? WHERE id = ?", own, top);  // a cycle through the root
  // The same four folders as before: coming back to the root through "own" neither repeats a row
  // nor loses one.
  EXPECT_EQ(repo.ListSubtree(top)->size(), 4u);
}

TEST_F(FolderRepoTest, PersonalSpaceIsTheOwnersFirst) {
  FolderRepo repo(Db());
  std::string ann = InsertUser("ann@example.com");
  std::string bob = InsertUser("bob@example.com");
  InsertSpace(ann, "Team", "project");
  // Ann has only a project space at this point, which does not count as personal, so the look-up
  // reports not found.
  EXPECT_TRUE(repo.GetPersonalSpace(ann).error().IsNotFound());
  std::string first = InsertSpace(ann, "Ann", "personal");
  InsertSpace(ann, "Ann2", "personal");
  InsertSpace(bob, "Bob", "personal");
  auto got = repo.GetPersonalSpace(ann);
  ASSERT_TRUE(got) << got.error().message;
  // Of Ann's two personal spaces the one inserted first is returned, and Bob's plays no part.
  EXPECT_EQ(got->ID, first);
}

// The file lies in the subfolder, so deleting the top folder has to pass through two levels to
// remove it.
TEST_F(FolderRepoTest, MerkleHashUpdateLeavesUpdatedAtAndDeleteCascades) {
  FolderRepo repo(Db());
  std::string owner = InsertUser("owner@example.com");
  std::string top = InsertFolder(owner, "/T");
  std::string sub = InsertFolder(owner, "/T/s", top);
  InsertFile(sub, owner, "/f.txt");
  ExecOk("UPDATE folders SET updated_at = '2001-01-01 00:00:00'");

  ASSERT_TRUE(repo.UpdateMerkleHash(top, "abc"));
  auto f = repo.GetByID(top);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MerkleHash, "abc");
  // Still the backdated time: storing a hash does not count as a change to the folder, unlike
  // Update and UpdateSpace.
  EXPECT_EQ(f->UpdatedAt, ParseDbTime("2001-01-01 00:00:00"));
  // An empty hash is accepted and returns the folder to the value it had when created.
  ASSERT_TRUE(repo.UpdateMerkleHash(top, ""));
  EXPECT_EQ(repo.GetByID(top)->MerkleHash, "");

  ASSERT_TRUE(repo.Delete(top));
  // Only the top folder was deleted by ID; the zero counts show that its subfolder and the file
  // within went with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);
  EXPECT_TRUE(repo.Delete("no-such-folder"));  // no row matched: not an error
}

}  // namespace
}  // namespace fernlow::store::testing
