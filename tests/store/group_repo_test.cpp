// GroupRepo: groups, memberships and the system group.
#include "store/group_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "store/user_repo.h"
#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using model::GroupRole;

// Drives the group repository through its public calls and checks both the returned values and the
// rows they leave, often read back with direct SQL. Tests that need a group first make a user,
// because a group's owner must exist. They then use Create, which goes through the repository, or
// InsertGroup where the group has to start without members. Failures travel as values, so a test
// asserts success before it dereferences a result and tells a missing row (IsNotFound) from a
// broken constraint (ConstraintFailed). The last tests cover the system group, whose members are
// brought into line with a list of user IDs.
class GroupRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  GroupRepo Repo() { return GroupRepo(Db()); }

  // The description is derived from the name, so "team" gets "about team". A failed create is
  // recorded but does not stop the test: the caller then goes on with a default group, and later
  // checks on it fail as well.
  model::Group Create(std::string_view name, const std::string& owner,
                      std::optional<std::string> parent = std::nullopt) {
    auto g = Repo().Create(name, "about " + std::string(name), owner, parent, model::GroupType::Normal);
    EXPECT_TRUE(g) << g.error().message;
    return g.value_or(model::Group{});
  }

  // (user, role) pairs of the group, sorted by user ID.
  std::vector<std::pair<std::string, std::string>> MemberRoles(const std::string& group) {
    // Reads the table itself instead of calling ListMembers, so the repository's own reading code
    // is not part of the check. The role comes back as its stored text, such as "admin".
    auto rows = Db().QueryAll(
        "SELECT user_id, role FROM group_members WHERE group_id = ? ORDER BY user_id",
        [](const Row& r) { return std::pair{r.Text(0), r.Text(1)}; }, group);
    EXPECT_TRUE(rows) << rows.error().message;
    // A failed query has already been recorded by the line above; the empty list only lets the
    // helper return something.
    return rows.value_or(std::vector<std::pair<std::string, std::string>>{});
  }

  // Tests write expected pairs in the order that reads best, while MemberRoles returns them by
  // user ID. Sorting a copy makes the two comparable without the test knowing how the IDs compare.
  // A user occurs once per group, so the role never decides the order.
  static std::vector<std::pair<std::string, std::string>> Sorted(std::vector<std::pair<std::string, std::string>> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Keeps the order of the groups, so one comparison of ID lists checks both which groups came
  // back and how they were sorted.
  static std::vector<std::string> IdsOf(const std::vector<model::Group>& groups) {
    std::vector<std::string> ids;
    for (const auto& g : groups) ids.push_back(g.ID);
    return ids;
  }
};

// Create has to leave two rows: the group itself and a membership that makes its owner an admin.
// The first half checks the returned group, the second reads the membership back.
TEST_F(GroupRepoTest, CreateMakesTheOwnerTheOnlyAdminMember) {
  std::string owner = InsertUser("owner@example.com");
  model::Group g = Create("team", owner);

  // The ID is made inside Create, so the test can pin only its length.
  EXPECT_EQ(g.ID.size(), 36u);
  EXPECT_EQ(g.Name, "team");
  EXPECT_EQ(g.Description, "about team");
  EXPECT_EQ(g.OwnerID, owner);
  EXPECT_FALSE(g.ParentID.has_value());
  EXPECT_EQ(g.Type, model::GroupType::Normal);
  // A new group's creation time carries offset 0, unlike UpdatedAt after an Update, which carries
  // the local offset.
  EXPECT_EQ(g.CreatedAt.offsetSeconds, 0);
  EXPECT_FALSE(g.CreatedAt.IsZero());

  auto members = Repo().ListMembers(g.ID);
  ASSERT_TRUE(members) << members.error().message;
  // Must stop the test on a mismatch, since the lines below index element 0.
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].UserID, owner);
  EXPECT_EQ((*members)[0].Email, "owner@example.com");
  EXPECT_EQ((*members)[0].Role, GroupRole::Admin);

  // The first group had no parent, so a second one is needed to see that a given parent is stored
  // and returned.
  model::Group child = Create("sub", owner, g.ID);
  EXPECT_EQ(child.ParentID, g.ID);
}

TEST_F(GroupRepoTest, CreateFailuresLeaveWhatTheyMustLeave) {
  std::string owner = InsertUser("owner@example.com");

  // Unknown owner: the group insert itself fails, nothing is written.
  auto noOwner = Repo().Create("x", "", "no-such-user", std::nullopt, model::GroupType::Normal);
  ASSERT_FALSE(noOwner);
  EXPECT_TRUE(ConstraintFailed(noOwner.error(), "FOREIGN KEY")) << noOwner.error().message;

  // The owner is valid this time, so the foreign-key failure can only come from the parent.
  auto badParent = Repo().Create("x", "", owner, std::string("no-such-group"), model::GroupType::Normal);
  ASSERT_FALSE(badParent);
  EXPECT_TRUE(ConstraintFailed(badParent.error(), "FOREIGN KEY")) << badParent.error().message;

  // Both failed calls used a table-wide count's best case: no group was made before them, so 0 in
  // both tables shows that neither a group nor an owner's membership was left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members"), 0);
}

TEST_F(GroupRepoTest, GetByIdOfUnknownGroupIsNotFound) {
  // A lookup of one group reports a missing row as a not-found error; the list calls answer an
  // unknown ID with an empty list instead.
  auto g = Repo().GetByID("no-such-group");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().IsNotFound());
}

// The groups are created as zeta, alpha, mid, so the expected order by name cannot be mistaken for
// the order of creation.
TEST_F(GroupRepoTest, ListIsByNameAndListByUserCountsDirectMembershipOnly) {
  std::string owner = InsertUser("owner@example.com");
  std::string ann = InsertUser("ann@example.com");
  model::Group zeta = Create("zeta", owner);
  model::Group alpha = Create("alpha", owner);
  model::Group mid = Create("mid", owner, zeta.ID);  // child of zeta
  // Made here as well to show that List includes the system group among the ordinary ones.
  auto system = Repo().EnsureSystemGroup(owner);
  ASSERT_TRUE(system) << system.error().message;
  // Ann joins mid before alpha, the reverse of the order expected from ListByUser, so that result
  // is seen to be sorted by name and not by time of joining.
  ASSERT_TRUE(Repo().AddMember(mid.ID, ann, GroupRole::Member));
  ASSERT_TRUE(Repo().AddMember(alpha.ID, ann, GroupRole::Member));

  auto all = Repo().List();
  ASSERT_TRUE(all) << all.error().message;
  // ORDER BY name compares bytes: ASCII names before the CJK one.
  EXPECT_EQ(IdsOf(*all), (std::vector<std::string>{alpha.ID, mid.ID, zeta.ID, system->ID}));

  auto annGroups = Repo().ListByUser(ann);
  ASSERT_TRUE(annGroups) << annGroups.error().message;
  EXPECT_EQ(IdsOf(*annGroups), (std::vector<std::string>{alpha.ID, mid.ID}));  // not zeta, mid's parent

  // An unknown user is not an error for a list: the call succeeds with nothing in it.
  auto none = Repo().ListByUser("no-such-user");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST_F(GroupRepoTest, UpdateSetsAllThreeFieldsAndClearsAnAbsentParent) {
  std::string owner = InsertUser("owner@example.com");
  model::Group parent = Create("parent", owner);
  model::Group g = Create("child", owner, parent.ID);
  // Backdates the stamp. Without this the value set at creation, moments ago, would already
  // satisfy the later comparison with `before`, even if Update did not touch the column.
  ExecOk("UPDATE groups_ SET updated_at = '2000-01-01 00:00:00' WHERE id = ?", g.ID);

  // One second of slack, so a stamp that lost its fraction would still pass: an update at
  // 12:00:05.9 kept as 12:00:05 is not earlier than 12:00:04.9.
  Timestamp before = Timestamp::Now().PlusSeconds(-1);
  // Neither the empty description nor the absent parent means "keep the old value": "about child"
  // becomes "" and the parent is cleared. A caller that wants to change only the name has to pass
  // the current values of the other two.
  auto updated = Repo().Update(g.ID, "renamed", "", std::nullopt);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Name, "renamed");
  EXPECT_EQ(updated->Description, "");
  EXPECT_FALSE(updated->ParentID.has_value());
  // Checked in the column itself, which must hold NULL: an empty string would be a reference to a
  // group whose ID is empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_ WHERE id = ? AND parent_id IS NULL", g.ID), 1);
  // Stamped by the server in local time, not by the column default.
  EXPECT_GE(updated->UpdatedAt, before);
  EXPECT_EQ(updated->UpdatedAt.offsetSeconds, Timestamp::Now().offsetSeconds);
  // Only the update stamp moves; the creation time must come through unchanged.
  EXPECT_EQ(updated->CreatedAt, g.CreatedAt);

  auto reparented = Repo().Update(g.ID, "renamed", "d", parent.ID);
  ASSERT_TRUE(reparented) << reparented.error().message;
  EXPECT_EQ(reparented->ParentID, parent.ID);

  // Updating an unknown group is an error, whereas Delete on an unknown group and UpdateMemberRole
  // on a non-member succeed without doing anything.
  auto missing = Repo().Update("no-such-group", "x", "", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

// The difference lies in the foreign keys: memberships and shares refer to the group with ON
// DELETE CASCADE, while a child's parent_id has no delete action, so SQLite refuses to remove a
// parent that is still referred to.
TEST_F(GroupRepoTest, DeleteTakesMembershipsAndSharesButNotAParentWithChildren) {
  std::string owner = InsertUser("owner@example.com");
  std::string folder = InsertFolder(owner, "/f");
  model::Group parent = Create("parent", owner);
  model::Group child = Create("child", owner, parent.ID);
  InsertGroupShare(folder, child.ID, "viewer", owner);

  auto refused = Repo().Delete(parent.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ConstraintFailed(refused.error(), "FOREIGN KEY")) << refused.error().message;
  // The refused delete must leave the parent readable.
  EXPECT_TRUE(Repo().GetByID(parent.ID));

  ASSERT_TRUE(Repo().Delete(child.ID));
  // The child had one membership, its owner's from Create, and the one share inserted above, so
  // both counts fall from 1 to 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members WHERE group_id = ?", child.ID), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares WHERE group_id = ?", child.ID), 0);
  // The same call that was refused above succeeds now that no child refers to the parent.
  ASSERT_TRUE(Repo().Delete(parent.ID));
  // Deleting what is not there counts as success, so a repeated delete is harmless to the caller.
  ASSERT_TRUE(Repo().Delete("no-such-group"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_"), 0);
}

TEST_F(GroupRepoTest, MembershipOperations) {
  std::string owner = InsertUser("owner@example.com");
  std::string ann = InsertUser("ann@example.com");
  std::string bob = InsertUser("bob@example.com");
  model::Group g = Create("team", owner);

  // A non-member: false without error, not-found role; removing and
  // re-roling are silent no-ops.
  auto isMember = Repo().IsMember(g.ID, ann);
  ASSERT_TRUE(isMember) << isMember.error().message;
  EXPECT_FALSE(*isMember);
  auto role = Repo().GetMemberRole(g.ID, ann);
  ASSERT_FALSE(role);
  EXPECT_TRUE(role.error().IsNotFound());
  EXPECT_TRUE(Repo().RemoveMember(g.ID, ann));
  EXPECT_TRUE(Repo().UpdateMemberRole(g.ID, ann, GroupRole::Admin));
  // Still 1, the owner: the two no-ops above added nobody. A count is never negative, so the
  // fallback -1 makes a failed query show up as a mismatch instead of passing for a real count.
  EXPECT_EQ(Repo().CountMembers(g.ID).value_or(-1), 1);

  ASSERT_TRUE(Repo().AddMember(g.ID, ann, GroupRole::Member));
  ASSERT_TRUE(Repo().AddMember(g.ID, bob, GroupRole::Admin));
  // The fallback is the opposite of the expected answer, here false and further down true, so an
  // error cannot pass for the right result.
  EXPECT_TRUE(Repo().IsMember(g.ID, ann).value_or(false));
  EXPECT_EQ(Repo().GetMemberRole(g.ID, bob), GroupRole::Admin);
  // The owner, ann and bob.
  EXPECT_EQ(Repo().CountMembers(g.ID).value_or(-1), 3);

  // Adding a member again is refused even with a different role; AddMember does not act as an
  // update. The role read afterwards is still Member, which shows that the failed insert left the
  // old row alone.
  auto again = Repo().AddMember(g.ID, ann, GroupRole::Admin);
  ASSERT_FALSE(again);
  // Group and user together form the primary key. SQLite's message for such a violation speaks of
  // a UNIQUE constraint, so either wording is accepted.
  EXPECT_TRUE(ConstraintFailed(again.error(), "UNIQUE") || ConstraintFailed(again.error(), "PRIMARY KEY"))
      << again.error().message;
  EXPECT_EQ(Repo().GetMemberRole(g.ID, ann), GroupRole::Member);

  ASSERT_TRUE(Repo().UpdateMemberRole(g.ID, ann, GroupRole::Admin));
  EXPECT_EQ(Repo().GetMemberRole(g.ID, ann), GroupRole::Admin);

  ASSERT_TRUE(Repo().RemoveMember(g.ID, bob));
  EXPECT_FALSE(Repo().IsMember(g.ID, bob).value_or(true));
  EXPECT_EQ(Repo().CountMembers(g.ID).value_or(-1), 2);
  // An unknown group has zero members and gives no error, so the count cannot be used to test
  // whether a group exists.
  EXPECT_EQ(Repo().CountMembers("no-such-group").value_or(-1), 0);
}

TEST_F(GroupRepoTest, ListMembersIsEarliestFirstWithUserDetails) {
  std::string owner = InsertUser("owner@example.com");
  std::string ann = InsertUser("ann@example.com");
  std::string bob = InsertUser("bob@example.com");
  model::Group g = Create("team", owner);
  ASSERT_TRUE(Repo().AddMember(g.ID, ann, GroupRole::Member));
  ASSERT_TRUE(Repo().AddMember(g.ID, bob, GroupRole::Admin));
  // Joining times default to the current time in whole seconds, so members added within one test
  // could tie. The dates set here run bob, ann, owner, the reverse of the order of joining, so
  // only sorting by joined_at gives the expected list. Filtering by user alone is enough because
  // each of them is in one group.
  ExecOk("UPDATE group_members SET joined_at = '2024-01-03 00:00:00' WHERE user_id = ?", owner);
  ExecOk("UPDATE group_members SET joined_at = '2024-01-01 00:00:00' WHERE user_id = ?", bob);
  ExecOk("UPDATE group_members SET joined_at = '2024-01-02 00:00:00' WHERE user_id = ?", ann);

  auto members = Repo().ListMembers(g.ID);
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].UserID, bob);
  EXPECT_EQ((*members)[0].Email, "bob@example.com");
  EXPECT_EQ((*members)[0].Name, "bob@example.com");  // the fixture names users by address
  EXPECT_EQ((*members)[0].Role, GroupRole::Admin);
  // The stored text has no zone and is read as UTC, hence the Z.
  EXPECT_EQ(FormatRfc3339((*members)[0].JoinedAt), "2024-01-01T00:00:00Z");
  EXPECT_EQ((*members)[1].UserID, ann);
  EXPECT_EQ((*members)[2].UserID, owner);

  // As with CountMembers, an unknown group is not an error here but an empty result.
  auto none = Repo().ListMembers("no-such-group");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST_F(GroupRepoTest, EnsureSystemGroupCreatesOnceAndThenReturnsTheSameGroup) {
  std::string admin = InsertUser("admin@example.com", "admin");
  std::string other = InsertUser("other@example.com", "admin");

  // The migrations do not create the system group, so before the first EnsureSystemGroup a reader
  // has to be ready for not-found.
  auto none = Repo().GetSystemGroup();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsNotFound());

  auto made = Repo().EnsureSystemGroup(admin);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->Name, "全员");
  EXPECT_EQ(made->Description, "系统自动维护的全员群组，所有活跃用户自动加入");
  EXPECT_EQ(made->Type, model::GroupType::System);
  EXPECT_EQ(made->OwnerID, admin);
  EXPECT_FALSE(made->ParentID.has_value());
  // The owner becomes an admin member at once, as with Create; other users come in only through a
  // sync.
  EXPECT_EQ(MemberRoles(made->ID), (std::vector<std::pair<std::string, std::string>>{{admin, "admin"}}));

  // A later call, even with another owner, finds the existing one.
  auto again = Repo().EnsureSystemGroup(other);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->ID, made->ID);
  EXPECT_EQ(again->OwnerID, admin);
  // Counted by type and not by name, since the type is what marks the system group.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_ WHERE type = 'system'"), 1);

  auto found = Repo().GetSystemGroup();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->ID, made->ID);
}

// Each case sets up memberships, syncs with a list of IDs and compares the whole membership table
// of that group, roles included.
TEST_F(GroupRepoTest, SyncSystemGroupMembersMatchesTheGivenSet) {
  std::string a = InsertUser("a@example.com");
  std::string b = InsertUser("b@example.com");
  std::string c = InsertUser("c@example.com");
  std::string owner = InsertUser("owner@example.com", "admin");

  using Roles = std::vector<std::pair<std::string, std::string>>;
  // One starting membership, the IDs handed to the sync and the pairs expected afterwards. `given`
  // has no roles, because the sync takes none: a newcomer gets "member" and a staying user keeps
  // the role already held.
  struct Case {
    const char* name;
    Roles before;  // memberships besides none (the group starts empty)
    std::vector<std::string> given;
    Roles want;
  };
  // In the first case the group holds b as member and c as admin and the list is a, b. So a is
  // inserted as member, b is left as it is, and c is removed, the admin role giving no protection.
  const Case cases[] = {
      {"adds the new, keeps the staying with their role, removes the rest",
       {{b, "member"}, {c, "admin"}},
       {a, b},
       {{a, "member"}, {b, "member"}}},
      {"a staying admin stays admin",
       {{owner, "admin"}, {a, "member"}},
       {owner, a, b},
       {{owner, "admin"}, {a, "member"}, {b, "member"}}},
      {"an owner left out is removed like anyone else", {{owner, "admin"}}, {a}, {{a, "member"}}},
      {"an empty list removes every member", {{owner, "admin"}, {a, "member"}}, {}, {}},
      {"an empty group gets everyone as member", {}, {c, a}, {{a, "member"}, {c, "member"}}},
      {"already equal changes nothing", {{a, "admin"}, {b, "member"}}, {b, a}, {{a, "admin"}, {b, "member"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case gets a new group in the same database, so what an earlier case left in its own
    // group does not count here.
    std::string g = InsertGroup(owner, tc.name);
    for (const auto& [user, role] : tc.before) AddMember(g, user, role);
    ASSERT_TRUE(Repo().SyncSystemGroupMembers(g, tc.given));
    EXPECT_EQ(MemberRoles(g), Sorted(tc.want));
  }
}

TEST_F(GroupRepoTest, SyncWithTheActiveUsersDropsADisabledFormerMember) {
  UserRepo users(Db());
  std::string admin = users.Create("admin@example.com", "admin")->ID;
  std::string ann = users.Create("ann@example.com", "ann")->ID;
  std::string bob = users.Create("bob@example.com", "bob")->ID;
  // Makes admin an admin member before the first sync, which is why that role survives while ann
  // and bob enter as plain members.
  auto group = Repo().EnsureSystemGroup(admin);
  ASSERT_TRUE(group) << group.error().message;

  auto active = users.ListActiveIDs();
  ASSERT_TRUE(active);
  ASSERT_TRUE(Repo().SyncSystemGroupMembers(group->ID, *active));
  EXPECT_EQ(MemberRoles(group->ID), Sorted({{admin, "admin"}, {ann, "member"}, {bob, "member"}}));

  ASSERT_TRUE(users.SetDisabled(bob, true));
  // The list has to be fetched again after the change: the earlier one still names bob, and
  // syncing with it would keep bob in the group.
  active = users.ListActiveIDs();
  ASSERT_TRUE(active);
  ASSERT_TRUE(Repo().SyncSystemGroupMembers(group->ID, *active));
  EXPECT_EQ(MemberRoles(group->ID), Sorted({{admin, "admin"}, {ann, "member"}}));
}

// The sync adds first and removes afterwards, and does not undo its additions when a later step
// fails. A caller that gets an error must expect a mixture of old and new members; another sync
// with a valid list brings the group into line.
TEST_F(GroupRepoTest, SyncStopsAtTheFirstFailureKeepingEarlierChanges) {
  std::string owner = InsertUser("owner@example.com");
  std::string a = InsertUser("a@example.com");
  std::string b = InsertUser("b@example.com");
  std::string g = InsertGroup(owner, "all");
  AddMember(g, owner, "admin");

  // A repeated new ID fails on the primary key; "a" was added before it, and
  // the removal step never ran, so the owner is still there.
  auto s = Repo().SyncSystemGroupMembers(g, {a, b, b});
  ASSERT_FALSE(s);
  EXPECT_TRUE(ConstraintFailed(s.error(), "UNIQUE") || ConstraintFailed(s.error(), "PRIMARY KEY")) << s.error().message;
  // From the list a, b, b the first two inserts succeed and the third breaks the key, so the
  // owner, who is not in the list, stays beside the two newcomers.
  EXPECT_EQ(MemberRoles(g), Sorted({{owner, "admin"}, {a, "member"}, {b, "member"}}));

  // An unknown user fails on the foreign key.
  auto unknown = Repo().SyncSystemGroupMembers(g, {"no-such-user"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(ConstraintFailed(unknown.error(), "FOREIGN KEY")) << unknown.error().message;
}

}  // namespace
}  // namespace fernlow::store::testing
