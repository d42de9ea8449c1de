// The share service on a real database: who may manage shares (whoever
// resolves to the owner role), the order of its refusals and their texts,
// and exactly which notices go out — one to the user concerned after each
// change of a user share, none for group shares, none on failure.
#include "share/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "share/share_fixture.h"

namespace fernlow::share {
namespace {

using model::Role;
using testing::Notice;
using testing::ShareTest;

// The refusal of a role outside the vocabulary: the caller's fault, in his
// words, before the database sees the row.
bool IsInvalidRole(const Error& e) { return e.IsInvalid() && e.message == "invalid role"; }

// Reads the database past the service, so a test can tell what was stored from what a call
// returned. gtest builds a new fixture object for each test, so notices recorded in one test don't
// reach the next.
class ShareServiceTest : public ShareTest {
 protected:
  std::string RoleOf(const std::string& shareID) {
    auto role = Db().QueryText("SELECT role FROM shares WHERE id = ?", shareID);
    return role.value_or("<none>");
  }
};

TEST_F(ShareServiceTest, CreateSharesWithTheUserAndTellsHim) {
  auto share = service_->Create(folder_, "bob@example.com", Role::Editor, ann_);
  // The assertion leaves the test before the lines below dereference a failed result. The streamed
  // text is evaluated only on failure, so error() is not asked of a success.
  ASSERT_TRUE(share) << share.error().message;
  EXPECT_FALSE(share->ID.empty());
  EXPECT_EQ(share->FolderID, folder_);
  EXPECT_EQ(share->UserID, bob_);
  EXPECT_EQ(share->GroupID, std::nullopt);
  EXPECT_EQ(share->Role, Role::Editor);
  EXPECT_EQ(share->CreatedBy, ann_);
  // The address given to Create is not echoed: the new share names its user by id alone.
  EXPECT_EQ(share->UserEmail, std::nullopt);
  // Comparing the whole list checks the number of notices as well as their content. The fields are
  // folder, action, the user told and the user who made the change.
  EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{folder_, "share_created", bob_, ann_}}));
  // With both columns in the condition, a count of 1 proves that the returned ID belongs to a
  // stored row and that the row is bob's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE id = ? AND user_id = ?", share->ID, bob_), 1);
}

TEST_F(ShareServiceTest, WhoeverResolvesToOwnerManagesShares) {
  // An "owner" share holder on /work manages /work and /work/sub; the
  // owner of an ancestor manages what lies below it.
  InsertUserShare(folder_, bob_, "owner", ann_);
  // Carl owns this folder and ann holds no share, so in the third case her right can come only
  // from owning the folders above.
  std::string deep = InsertFolder(carl_, "/work/sub/deep", sub_);
  struct Case {
    const char* name;
    std::string folder, by;
  };
  const Case cases[] = {
      {"owner share on the folder", folder_, bob_},
      {"owner share on the parent", sub_, bob_},
      {"owner of an ancestor", deep, ann_},
  };
  // Dora is outside the fixture's cast and has no share yet, so no case meets the refusal of a
  // second share.
  std::string dora = InsertUser("dora@example.com");
  for (const Case& c : cases) {
    // Each case takes one share through its whole life: the ID from Create goes to Update and then
    // Delete. Take empties the recorder after each step, so each comparison sees just that step's
    // notice.
    SCOPED_TRACE(c.name);
    auto share = service_->Create(c.folder, "dora@example.com", Role::Viewer, c.by);
    ASSERT_TRUE(share) << share.error().message;
    // The last field is whoever acted, not the folder's owner: in the first two cases it is bob,
    // although ann owns both folders.
    EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{c.folder, "share_created", dora, c.by}}));
    auto updated = service_->Update(share->ID, Role::Editor, c.by);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{c.folder, "share_updated", dora, c.by}}));
    ASSERT_TRUE(service_->Delete(share->ID, c.by));
    EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{c.folder, "share_deleted", dora, c.by}}));
  }
}

TEST_F(ShareServiceTest, CreateRefusals) {
  InsertUserShare(folder_, bob_, "editor", ann_);
  // This holds olga's user id, not the id of a share; her owner share is inserted on the next
  // line. It is used below both as the acting user and, through her address, as the target.
  std::string ownerShare = InsertUser("olga@example.com");
  InsertUserShare(folder_, ownerShare, "owner", ann_);
  // Sets up the "second share to one user" case. It lies on folder_ only, so the bad-role case can
  // use carl on sub_ without running into the duplicate refusal.
  InsertUserShare(folder_, carl_, "viewer", ann_);
  struct Case {
    const char* name;
    std::string folder, email;
    std::optional<Role> role;  // nullopt: a text outside the vocabulary
    std::string by;
    std::function<bool(const Error&)> expected;
  };
  // Builds a check that wants both the exact text and the kind of error. Both arguments are
  // captured by copy because the returned check outlives this call.
  auto text = [](std::string t, std::function<bool(const Error&)> kind) {
    return [t, kind](const Error& e) { return e.message == t && kind(e); };
  };
  auto forbidden = [](const Error& e) { return e.IsForbidden(); };
  // Only rules out the forbidden kind, so that these refusals are not mistaken for a missing
  // right; the exact kind is left open.
  auto notForbidden = [](const Error& e) { return !e.IsForbidden(); };
  auto notFound = [](const Error& e) { return e.IsNotFound(); };
  const Case cases[] = {
      {"unknown folder", "no-such-folder", "carl@example.com", Role::Viewer, ann_, text("folder not found", notFound)},
      {"editor is no owner", folder_, "dora@example.com", Role::Viewer, bob_,
       text("only owner can manage shares", forbidden)},
      {"stranger", sub_, "dora@example.com", Role::Viewer, InsertUser("dora@example.com"),
       text("only owner can manage shares", forbidden)},
      {"unknown address", folder_, "nobody@example.com", Role::Viewer, ann_, text("user not found", notFound)},
      {"address in another case", folder_, "Dora@example.com", Role::Viewer, ann_, text("user not found", notFound)},
      {"folder owner as target", folder_, "ann@example.com", Role::Viewer, ownerShare,
       text("cannot share folder with its owner", notForbidden)},
      {"owner with himself", folder_, "ann@example.com", Role::Viewer, ann_,
       text("cannot share folder with its owner", notForbidden)},
      {"owner-share holder with himself", folder_, "olga@example.com", Role::Viewer, ownerShare,
       text("cannot share folder with yourself", notForbidden)},
      {"second share to one user", folder_, "carl@example.com", Role::Editor, ann_,
       text("folder already shared with this user", [](const Error& e) { return e.IsConflict(); })},
      {"role outside the vocabulary", sub_, "carl@example.com", std::nullopt, ann_, IsInvalidRole},
  };
  // Taken after the three shares set up above, so the later comparison measures only what the
  // refused calls might have added.
  int64_t before = ShareCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = service_->Create(c.folder, c.email, c.role, c.by);
    ASSERT_FALSE(share);
    EXPECT_TRUE(c.expected(share.error())) << share.error().message;
  }
  EXPECT_EQ(ShareCount(), before);
  // Nothing is taken inside the loop, so this one check covers all the refusals.
  EXPECT_TRUE(notifier_.Take().empty());
}

TEST_F(ShareServiceTest, GroupSharesAreNeverAnnounced) {
  std::string team = InsertGroup(ann_, "team");
  // With bob in the group there is someone who could have been told; an empty group would make the
  // silence prove little.
  AddMember(team, bob_);
  auto first = service_->CreateGroupShare(folder_, team, Role::Viewer, ann_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->GroupID, team);
  EXPECT_EQ(first->UserID, std::nullopt);
  // The same group may hold a folder twice.
  auto second = service_->CreateGroupShare(folder_, team, Role::Editor, ann_);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(service_->Update(first->ID, Role::Owner, ann_));
  ASSERT_TRUE(service_->Delete(second->ID, ann_));
  // The first Take of the test, so the empty list speaks for both creations, the update and the
  // deletion.
  EXPECT_TRUE(notifier_.Take().empty());
  // The update reached the stored row, and deleting the second share left the first alone although
  // both join the same group and folder.
  EXPECT_EQ(RoleOf(first->ID), "owner");
}

TEST_F(ShareServiceTest, GroupShareRefusals) {
  std::string team = InsertGroup(ann_, "team");
  auto unknownFolder = service_->CreateGroupShare("no-such-folder", team, Role::Viewer, ann_);
  ASSERT_FALSE(unknownFolder);
  EXPECT_TRUE(unknownFolder.error().IsNotFound());
  EXPECT_EQ(unknownFolder.error().message, "folder not found");
  auto notOwner = service_->CreateGroupShare(folder_, team, Role::Viewer, bob_);
  ASSERT_FALSE(notOwner);
  EXPECT_TRUE(notOwner.error().IsForbidden());
  EXPECT_EQ(notOwner.error().message, "only owner can manage shares");
  auto unknownGroup = service_->CreateGroupShare(folder_, "no-such-group", Role::Viewer, ann_);
  ASSERT_FALSE(unknownGroup);
  EXPECT_TRUE(unknownGroup.error().IsNotFound());
  EXPECT_EQ(unknownGroup.error().message, "group not found");
  // A role outside the vocabulary is refused where the row would be
  // written: after the owner test, and before the group is looked for
  // (the insert's reference), as a database checks a row's values first.
  auto notOwnerBadRole = service_->CreateGroupShare(folder_, team, std::nullopt, bob_);
  ASSERT_FALSE(notOwnerBadRole);
  EXPECT_TRUE(notOwnerBadRole.error().IsForbidden());
  auto unknownGroupBadRole = service_->CreateGroupShare(folder_, "no-such-group", std::nullopt, ann_);
  ASSERT_FALSE(unknownGroupBadRole);
  EXPECT_TRUE(IsInvalidRole(unknownGroupBadRole.error())) << unknownGroupBadRole.error().message;
  EXPECT_EQ(ShareCount(), 0);
}

TEST_F(ShareServiceTest, UpdateAndDeleteRefusals) {
  std::string share = InsertUserShare(folder_, bob_, "editor", ann_);
  InsertUserShare(folder_, carl_, "editor", ann_);
  // Update: an editor is no owner; an unknown share; a role the database refuses.
  auto byEditor = service_->Update(share, Role::Owner, carl_);
  ASSERT_FALSE(byEditor);
  EXPECT_TRUE(byEditor.error().IsForbidden());
  EXPECT_EQ(byEditor.error().message, "only owner can modify shares");
  auto unknown = service_->Update("no-such-share", Role::Viewer, ann_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().IsNotFound());
  // Ann owns the folder and the share exists, so the role is the only thing left to refuse.
  auto badRole = service_->Update(share, std::nullopt, ann_);
  ASSERT_FALSE(badRole);
  EXPECT_TRUE(IsInvalidRole(badRole.error())) << badRole.error().message;
  EXPECT_EQ(RoleOf(share), "editor");

  // Delete: an editor is no owner; the target himself may not remove it;
  // an unknown share.
  for (const std::string& by : {carl_, bob_}) {
    auto removed = service_->Delete(share, by);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().IsForbidden());
    EXPECT_EQ(removed.error().message, "only owner can remove shares");
  }
  auto gone = service_->Delete("no-such-share", ann_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotFound());
  EXPECT_EQ(RoleOf(share), "editor");
  EXPECT_TRUE(notifier_.Take().empty());
}

TEST_F(ShareServiceTest, UpdateAndDeleteTellTheShareUser) {
  // Inserted directly rather than through Create, so no "share_created" notice stands before the
  // ones compared below.
  std::string share = InsertUserShare(folder_, bob_, "viewer", ann_);
  auto updated = service_->Update(share, Role::Editor, ann_);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Role, Role::Editor);
  EXPECT_EQ(updated->UserID, bob_);
  EXPECT_EQ(RoleOf(share), "editor");
  EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{folder_, "share_updated", bob_, ann_}}));
  ASSERT_TRUE(service_->Delete(share, ann_));
  EXPECT_EQ(RoleOf(share), "<none>");
  // The notice still names bob although his row is already gone, so the share's user has to be
  // known before the row is removed.
  EXPECT_EQ(notifier_.Take(), (std::vector<Notice>{{folder_, "share_deleted", bob_, ann_}}));
}

TEST_F(ShareServiceTest, WithoutNotifierChangesStillHappen) {
  // A second service on the same database, with a null notifier, which the service has to accept
  // in all three changes.
  Service quiet(Db(), nullptr);
  auto share = quiet.Create(folder_, "bob@example.com", Role::Viewer, ann_);
  ASSERT_TRUE(share) << share.error().message;
  ASSERT_TRUE(quiet.Update(share->ID, Role::Editor, ann_));
  ASSERT_TRUE(quiet.Delete(share->ID, ann_));
  EXPECT_EQ(ShareCount(), 0);
}

TEST_F(ShareServiceTest, AnyRoleListsTheShares) {
  std::string team = InsertGroup(carl_, "team");
  AddMember(team, carl_);
  InsertUserShare(folder_, bob_, "viewer", ann_);
  InsertGroupShare(folder_, team, "editor", ann_);
  std::string dora = InsertUser("dora@example.com");
  for (const std::string& viewer : {ann_, bob_}) {
    auto listed = service_->ListByFolder(folder_, viewer);
    ASSERT_TRUE(listed) << listed.error().message;
    // Even bob, a mere viewer, sees both rows: his own share and the group's.
    EXPECT_EQ(listed->size(), 2u);
  }
  auto none = service_->ListByFolder(sub_, carl_);  // inherited through the group
  ASSERT_TRUE(none) << none.error().message;
  // Carl may list /work/sub through the share on /work, but that share is not reported there: the
  // listing holds a folder's own shares, not inherited ones.
  EXPECT_TRUE(none->empty());
  // The first pair fixes the element type for the bare braces after it. An unknown folder is
  // refused here as forbidden, even to ann, whereas Create answers "folder not found".
  for (auto [folder, user] : {std::pair{folder_, dora}, {std::string("no-such-folder"), ann_}}) {
    SCOPED_TRACE(folder + " by " + user);
    auto refused = service_->ListByFolder(folder, user);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().IsForbidden()) << refused.error().message;
  }
}

}  // namespace
}  // namespace fernlow::share
