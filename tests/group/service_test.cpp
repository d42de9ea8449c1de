// The group service on a real database: who manages a group, what the
// operations refuse and with which text, the transaction of Create, the
// guarded parent (foreign parents and cycles refused) and the audit log.
#include "group/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "group/group_fixture.h"
#include "store/group_repo.h"

namespace fernlow::group {
namespace {

using model::GroupRole;
using store::testing::ConstraintFailed;
using testing::GroupTest;

// Calls the service directly, with the acting user's id as an argument, and checks the returned
// result as well as the rows left behind, read through RoleOf, ParentOf, Count and AuditLogs.
// Errors are told apart by kind (invalid, forbidden, not found, internal) and often by exact text,
// because the handler passes some of those texts on. States the service would not produce itself,
// such as a failing insert or a parent loop, are set up with triggers or direct SQL. Several tests
// build up state step by step, so the order of their calls matters.
class GroupServiceTest : public GroupTest {};

TEST_F(GroupServiceTest, CreateMakesTheOwnerItsAdminMemberAndAudits) {
  model::Group g = Make("team", admin_);
  EXPECT_EQ(g.Name, "team");
  EXPECT_EQ(g.Description, "about team");
  EXPECT_EQ(g.OwnerID, admin_);
  EXPECT_FALSE(g.ParentID);
  EXPECT_EQ(g.Type, model::GroupType::Normal);

  // Read back from the database, since the members are not part of what was checked on the created
  // group.
  auto full = service_->GetByID(g.ID);
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->Members.size(), 1u);
  EXPECT_EQ(full->Members[0].UserID, admin_);
  EXPECT_EQ(full->Members[0].Email, "admin@example.com");
  EXPECT_EQ(full->Members[0].Role, GroupRole::Admin);

  auto logs = AuditLogs("group.create");
  // One entry for the whole operation: the owner's membership written along with the group is not
  // audited as a group.create of its own.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].UserID, admin_);
  EXPECT_EQ(logs[0].Resource, g.ID);
  EXPECT_EQ(logs[0].Detail, "created group: team");
  EXPECT_EQ(logs[0].IP, "");
}

TEST_F(GroupServiceTest, CreateRefusesAnEmptyName) {
  auto g = service_->Create("", "d", admin_, std::nullopt);
  ASSERT_FALSE(g);
  // The kind is checked beside the text, because callers can branch on it without comparing
  // messages.
  EXPECT_TRUE(g.error().IsInvalid());
  EXPECT_EQ(g.error().message, "group name is required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_"), 0);
}

TEST_F(GroupServiceTest, CreateIsOneTransaction) {
  // The owner's membership cannot be written: the group row must go too.
  ExecOk(
      "CREATE TRIGGER refuse_members BEFORE INSERT ON group_members "
      "BEGIN SELECT RAISE(ABORT, 'membership refused'); END");
  auto g = service_->Create("team", "", admin_, std::nullopt);
  ASSERT_FALSE(g);
  // The trigger's text arrives unchanged, which proves that the membership insert failed and not
  // an earlier step.
  EXPECT_EQ(g.error().message, "membership refused");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_"), 0);
  // A group that was rolled back must leave no record of having been created.
  EXPECT_TRUE(AuditLogs("group.create").empty());
}

TEST_F(GroupServiceTest, AuditFailuresDoNotFailTheOperation) {
  // Set before the first operation, so that the audit entries of create, update and delete are all
  // refused.
  ExecOk(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_logs "
      "BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  model::Group g = Make("team", admin_);
  // Make returns an empty group on failure; stopping here keeps the calls below from running with
  // an empty id.
  ASSERT_FALSE(g.ID.empty());
  EXPECT_TRUE(service_->Update(g.ID, "crew", "", admin_, std::nullopt));
  EXPECT_TRUE(service_->Delete(g.ID, admin_));
  // Zero entries show that the trigger did refuse them, so the successes above really happened
  // despite failing audits.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), 0);
}

TEST_F(GroupServiceTest, UpdateSetsAllThreeFieldsAndAudits) {
  model::Group parent = Make("dept", admin_);
  model::Group g = Make("team", admin_, parent.ID);
  // Confirms that there is a parent to lose before the update clears it.
  ASSERT_EQ(g.ParentID, parent.ID);

  // Update replaces the three fields and does not merge: empty strings are stored as given, even
  // for the name, which Create refuses when empty.
  auto updated = service_->Update(g.ID, "", "", admin_, std::nullopt);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Name, "");
  EXPECT_EQ(updated->Description, "");
  EXPECT_FALSE(updated->ParentID);  // an absent parent clears it
  // Not strictly greater, because the times are compared in whole seconds and both writes may fall
  // within the same one.
  EXPECT_GE(updated->UpdatedAt.unixSeconds, g.UpdatedAt.unixSeconds);

  auto logs = AuditLogs("group.update");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].UserID, admin_);
  EXPECT_EQ(logs[0].Resource, g.ID);
  // The detail carries the new name, not the old "team"; as that name is empty, the text ends
  // after the colon and space.
  EXPECT_EQ(logs[0].Detail, "updated group: ");
}

// Every managed operation, by every kind of caller.
TEST_F(GroupServiceTest, ManagersAreTheOwnerAndGroupAdmins) {
  using Op = std::function<Status(Service&, const std::string& group, const std::string& actor)>;
  // One managed operation: how to run it as a given actor, and the text that a caller without the
  // right must get.
  struct Case {
    const char* name;
    Op op;
    const char* refusal;
  };
  const std::vector<Case> ops = {
      {"update",
       [](Service& s, const std::string& g, const std::string& a) -> Status {
         // Update returns a group or an error. The group is dropped here so that this operation
         // fits the common Status signature.
         auto r = s.Update(g, "renamed", "", a, std::nullopt);
         if (!r) return Fail(r.error());
         return {};
       },
       "only group owner or admin can update"},
      {"add member",
       [](Service& s, const std::string& g, const std::string& a) {
         return s.AddMember(g, "cid@example.com", GroupRole::Member, a);
       },
       "only group owner or admin can add members"},
      {"change role",
       [this](Service& s, const std::string& g, const std::string& a) {
         // bob already has this role, so an allowed call changes nothing visible; the case tests
         // permission, not effect.
         return s.UpdateMemberRole(g, bob_, GroupRole::Member, a);
       },
       "only group owner or admin can update member roles"},
      {"remove member",
       [this](Service& s, const std::string& g, const std::string& a) { return s.RemoveMember(g, bob_, a); },
       "only group owner or admin can remove members"},
  };
  struct Actor {
    const char* name;
    std::string id;
    bool manages;
  };
  // ann and bob get their roles in the loop below, where each new group is set up; cid is never a
  // member beforehand.
  const std::vector<Actor> actors = {
      {"owner", admin_, true}, {"group admin", ann_, true}, {"member", bob_, false}, {"stranger", cid_, false}};

  for (const Case& c : ops) {
    for (const Actor& a : actors) {
      SCOPED_TRACE(std::string(c.name) + " by " + a.name);
      // A new group for each of the 16 pairs, because an allowed operation alters it: adding cid a
      // second time would break the UNIQUE rule, and a removed bob would be missing from the next
      // run. Reusing the name "team" is fine, as names need not be unique.
      model::Group g = Make("team", admin_);
      ASSERT_TRUE(service_->AddMember(g.ID, "ann@example.com", GroupRole::Admin, admin_));
      ASSERT_TRUE(service_->AddMember(g.ID, "bob@example.com", GroupRole::Member, admin_));
      Status st = c.op(*service_, g.ID, a.id);
      if (a.manages) {
        EXPECT_TRUE(st) << st.error().message;
      } else {
        // Stops before error() is read, which is valid only on a failed result.
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().IsForbidden());
        EXPECT_EQ(st.error().message, c.refusal);
      }
    }
  }
}

TEST_F(GroupServiceTest, OnlyTheOwnerDeletesAndNeverTheSystemGroup) {
  model::Group g = Make("team", admin_);
  ASSERT_TRUE(service_->AddMember(g.ID, "ann@example.com", GroupRole::Admin, admin_));
  auto byAdmin = service_->Delete(g.ID, ann_);
  ASSERT_FALSE(byAdmin);
  EXPECT_EQ(byAdmin.error().message, "only group owner can delete");

  // Owned by admin_, so one group serves both refusals: ann fails as a non-owner, admin_ because
  // of what the group is.
  auto system = store::GroupRepo(Db()).EnsureSystemGroup(admin_);
  ASSERT_TRUE(system) << system.error().message;
  auto bySomeone = service_->Delete(system->ID, ann_);
  ASSERT_FALSE(bySomeone);
  EXPECT_EQ(bySomeone.error().message, "only group owner can delete");  // the owner test comes first
  auto byOwner = service_->Delete(system->ID, admin_);
  ASSERT_FALSE(byOwner);
  EXPECT_EQ(byOwner.error().message, "cannot delete system group");

  ASSERT_TRUE(service_->Delete(g.ID, admin_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_ WHERE id = ?", g.ID), 0);
  // The memberships of the owner and of ann go with the group, without being removed one by one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members WHERE group_id = ?", g.ID), 0);
  auto logs = AuditLogs("group.delete");
  // The three refused deletions left no entry; this one belongs to the deletion that succeeded.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Resource, g.ID);
  // The name has to be known before the row is deleted, since it cannot be read afterwards.
  EXPECT_EQ(logs[0].Detail, "deleted group: team");
}

TEST_F(GroupServiceTest, DeleteTakesTheGroupSharesAndRefusesAParent) {
  model::Group parent = Make("dept", admin_);
  model::Group child = Make("team", admin_, parent.ID);
  std::string folder = InsertFolder(admin_, "/work");
  InsertGroupShare(folder, child.ID, "viewer", admin_);

  // The child's parent_id still refers to this group, so the database's foreign key refuses the
  // deletion; the service reports that error as it is.
  auto refused = service_->Delete(parent.ID, admin_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ConstraintFailed(refused.error(), "FOREIGN KEY")) << refused.error().message;

  ASSERT_TRUE(service_->Delete(child.ID, admin_));
  // The share made above was the only one, so zero means that it went with the group it was
  // granted to.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 0);
  // The same call that was refused earlier succeeds once the child is gone, so children have to be
  // deleted before their parent.
  EXPECT_TRUE(service_->Delete(parent.ID, admin_));
}

TEST_F(GroupServiceTest, AddMemberRefusals) {
  model::Group g = Make("team", admin_);
  ASSERT_TRUE(service_->AddMember(g.ID, "bob@example.com", GroupRole::Member, admin_));
  EXPECT_EQ(RoleOf(g.ID, bob_), "member");

  auto twice = service_->AddMember(g.ID, "bob@example.com", GroupRole::Member, admin_);
  ASSERT_FALSE(twice);
  // Joining twice is caught by the table's key and not by a lookup beforehand, so the error is the
  // database's.
  EXPECT_TRUE(ConstraintFailed(twice.error(), "UNIQUE")) << twice.error().message;

  // An empty optional stands for a role text outside the vocabulary. The address is a real one, so
  // the refusal can come only from the role.
  auto owner = service_->AddMember(g.ID, "ann@example.com", std::nullopt, admin_);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(ConstraintFailed(owner.error(), "CHECK")) << owner.error().message;

  // The address is matched exactly as sent.
  for (const char* email : {"nobody@example.com", "Ann@example.com", ""}) {
    auto unknown = service_->AddMember(g.ID, email, GroupRole::Member, admin_);
    ASSERT_FALSE(unknown) << email;
    EXPECT_EQ(unknown.error().message, "user not found");
  }
  // Neither the refused role nor the capitalised address left a membership for ann.
  EXPECT_EQ(RoleOf(g.ID, ann_), "");
}

TEST_F(GroupServiceTest, MemberChangesOnNonMembersAndTheOwner) {
  model::Group g = Make("team", admin_);
  ASSERT_TRUE(service_->AddMember(g.ID, "ann@example.com", GroupRole::Admin, admin_));

  // ann is a group admin and so may remove members; the refusal is about whom she removes, not
  // about her rights.
  auto owner = service_->RemoveMember(g.ID, admin_, ann_);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message, "cannot remove group owner");
  EXPECT_EQ(RoleOf(g.ID, admin_), "admin");

  EXPECT_TRUE(service_->RemoveMember(g.ID, cid_, admin_));  // not a member: no error
  EXPECT_TRUE(service_->UpdateMemberRole(g.ID, cid_, GroupRole::Admin, admin_));
  // The role change reported success but matched no row, and it must not have created a membership
  // either.
  EXPECT_EQ(RoleOf(g.ID, cid_), "");

  // The owner's role may change; he still manages as owner.
  ASSERT_TRUE(service_->UpdateMemberRole(g.ID, admin_, GroupRole::Member, admin_));
  EXPECT_EQ(RoleOf(g.ID, admin_), "member");
  // A request's text outside the vocabulary (the empty one too, past the
  // handler's default) is refused.
  EXPECT_FALSE(service_->AddMember(g.ID, "cid@example.com", std::nullopt, admin_));
  // admin_ is now a plain member by role, so this removal succeeds through his ownership alone.
  EXPECT_TRUE(service_->RemoveMember(g.ID, ann_, admin_));
  EXPECT_EQ(RoleOf(g.ID, ann_), "");
}

TEST_F(GroupServiceTest, AnAbsentGroupGivesTheNoRowError) {
  // Shaped like a real id but stored nowhere, so the failure comes from the lookup.
  const std::string absent = "00000000-0000-4000-8000-000000000000";
  std::vector<std::pair<const char*, Status>> results;
  results.emplace_back("delete", service_->Delete(absent, admin_));
  results.emplace_back("add", service_->AddMember(absent, "ann@example.com", GroupRole::Member, admin_));
  results.emplace_back("remove", service_->RemoveMember(absent, ann_, admin_));
  results.emplace_back("role", service_->UpdateMemberRole(absent, ann_, GroupRole::Admin, admin_));
  auto updated = service_->Update(absent, "x", "", admin_, std::nullopt);
  // Update and GetByID return a group or an error; both are reduced to a Status so that one loop
  // can check the results.
  results.emplace_back("update", updated ? Status{} : Status(Fail(updated.error())));
  auto got = service_->GetByID(absent);
  results.emplace_back("get", got ? Status{} : Status(Fail(got.error())));
  for (const auto& [name, st] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    // Not found rather than forbidden: the missing group is reported before the question of who
    // manages it.
    EXPECT_TRUE(st.error().IsNotFound());
    EXPECT_EQ(st.error().message, "sql: no rows in result set");
  }
}

TEST_F(GroupServiceTest, ListsAreByNameAndMyGroupsAreDirectMembershipsOnly) {
  // "b-team" is created first, so creation order and name order differ and a list in insertion
  // order would fail below.
  model::Group b = Make("b-team", admin_);
  model::Group a = Make("a-team", admin_, b.ID);
  ASSERT_TRUE(service_->AddMember(a.ID, "ann@example.com", GroupRole::Member, admin_));

  auto all = service_->List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, a.ID);
  EXPECT_EQ((*all)[1].ID, b.ID);

  auto mine = service_->ListByUser(ann_);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);  // not the parent b-team
  EXPECT_EQ((*mine)[0].ID, a.ID);
  auto none = service_->ListByUser(cid_);
  ASSERT_TRUE(none);
  // Belonging to no group is an empty list, not an error.
  EXPECT_TRUE(none->empty());
}

TEST_F(GroupServiceTest, CheckAdministratorReadsTheAccount) {
  auto refused = [&](const std::string& user) {
    Status st = service_->CheckAdministrator(user);
    // The checks on the error run only when the call failed: && stops at the first false operand,
    // so error() is not read from a success.
    return !st && st.error().IsForbidden() && st.error().message == "admin access required";
  };
  EXPECT_TRUE(service_->CheckAdministrator(admin_));
  EXPECT_TRUE(refused(ann_));
  EXPECT_TRUE(refused("no-such-user"));
  // Changed in the table while the service is running. The next call must see it, so a role
  // remembered from an earlier check would fail here.
  ExecOk("UPDATE users SET role = 'admin' WHERE id = ?", ann_);
  EXPECT_TRUE(service_->CheckAdministrator(ann_));
  // An account that cannot be read is the database's failure, not a refusal.
  Db().Close();
  // Comes last, because nothing can be read from the database once it is closed. admin_ was
  // accepted above, so only the closed database can explain this failure.
  Status unreadable = service_->CheckAdministrator(admin_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().IsInternal()) << unreadable.error().message;
}

// ---- the parent of a group ----

// A new group may hang only under a group its creator manages.
TEST_F(GroupServiceTest, CreateChecksTheParent) {
  model::Group owned = Make("owned", admin_);
  model::Group foreign = Make("foreign", ann_);
  model::Group adminOf = Make("admin-of", ann_);
  model::Group memberOf = Make("member-of", ann_);
  // ann, as owner, lets admin_ in: as a group admin here, and as a plain member of the next group.
  ASSERT_TRUE(service_->AddMember(adminOf.ID, "admin@example.com", GroupRole::Admin, ann_));
  ASSERT_TRUE(service_->AddMember(memberOf.ID, "admin@example.com", GroupRole::Member, ann_));

  struct Case {
    const char* name;
    std::string parent;
    bool accepted;
  };
  // admin_ holds the administrator role on his account, yet the foreign parent is refused: what
  // counts is owning the parent or being a group admin in it.
  const std::vector<Case> cases = {
      {"owned parent", owned.ID, true},
      {"parent where a group admin", adminOf.ID, true},
      {"parent where a plain member", memberOf.ID, false},
      {"foreign parent", foreign.ID, false},
      {"unknown parent", "00000000-0000-4000-8000-000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because accepted ones add a row: the count goes from 4 to 5 to 6
    // and then stays at 6 through the three refusals.
    int64_t before = Count("SELECT COUNT(*) FROM groups_");
    auto g = service_->Create("child", "", admin_, c.parent);
    EXPECT_EQ(g.has_value(), c.accepted) << (g ? "" : g.error().message);
    if (g) EXPECT_EQ(g->ParentID, c.parent);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_"), before + (c.accepted ? 1 : 0));
  }
}

TEST_F(GroupServiceTest, UpdateChecksANewParent) {
  // top > mid > leaf, all owned by admin; ann's group beside them.
  model::Group top = Make("top", admin_);
  model::Group mid = Make("mid", admin_, top.ID);
  model::Group leaf = Make("leaf", admin_, mid.ID);
  model::Group other = Make("other", admin_);
  model::Group foreign = Make("foreign", ann_);

  struct Case {
    const char* name;
    std::string group;
    std::string parent;
    bool accepted;
  };
  // The refused cases come first and leave the tree as it was. Putting top under leaf would close
  // top > mid > leaf > top. The last two do change it: other goes under top, then leaf moves from
  // mid to other, giving top > other > leaf.
  const std::vector<Case> cases = {
      {"itself", mid.ID, mid.ID, false},
      {"its child", mid.ID, leaf.ID, false},
      {"its grandchild", top.ID, leaf.ID, false},
      {"a foreign group", other.ID, foreign.ID, false},
      {"an unknown group", other.ID, "00000000-0000-4000-8000-000000000000", false},
      {"its own group", other.ID, top.ID, true},
      {"a sibling chain", leaf.ID, other.ID, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read just before the call, since an earlier case may already have moved this group.
    std::optional<std::string> before = ParentOf(c.group);
    auto updated = service_->Update(c.group, "renamed", "", admin_, c.parent);
    EXPECT_EQ(updated.has_value(), c.accepted) << (updated ? "" : updated.error().message);
    // An accepted update must have stored the new parent; a refused one must have kept the old
    // one, whether that was a group or none.
    EXPECT_EQ(ParentOf(c.group), c.accepted ? std::optional(c.parent) : before);
  }
}

TEST_F(GroupServiceTest, AGroupAdminKeepsAForeignParentButCannotPickOne) {
  // ann manages "team", which hangs under admin's "dept", which she does
  // not manage: renaming keeps the parent; re-attaching elsewhere is refused.
  model::Group dept = Make("dept", admin_);
  model::Group team = Make("team", admin_, dept.ID);
  model::Group secret = Make("secret", admin_);
  ASSERT_TRUE(service_->AddMember(team.ID, "ann@example.com", GroupRole::Admin, admin_));

  // Update sets the parent on each call, so keeping it means sending the current one again. An
  // unchanged parent is accepted although ann does not manage it.
  auto renamed = service_->Update(team.ID, "crew", "", ann_, dept.ID);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->ParentID, dept.ID);

  auto moved = service_->Update(team.ID, "crew", "", ann_, secret.ID);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().IsForbidden());
  // Checked in the table as well: the refused move must not have been stored.
  EXPECT_EQ(ParentOf(team.ID), dept.ID);

  // Detaching needs no rights over the old parent; managing the group itself is enough.
  auto cleared = service_->Update(team.ID, "crew", "", ann_, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_FALSE(cleared->ParentID);
}

TEST_F(GroupServiceTest, TheAncestorWalkEndsOnAStoredCycle) {
  // Two groups already pointing at each other (written by hand; the service
  // never makes this): placing a third under them must end, and succeed.
  std::string x = InsertGroup(admin_, "x");
  std::string y = InsertGroup(admin_, "y", x);
  // x had to exist before y could point at it, so the loop is closed in a second step: x's parent
  // is now y, and y's is x.
  ExecOk("UPDATE groups_ SET parent_id = ? WHERE id = ?", y, x);
  model::Group z = Make("z", admin_);
  // admin_ owns the three groups, so rights play no part, and z is not in the loop, so nothing
  // forbids the move. The risk is a walk up from x that goes x, y, x, y without ever meeting z or
  // a group with no parent.
  auto updated = service_->Update(z.ID, "z", "", admin_, x);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->ParentID, x);
  // Keeping a parent is no change; hanging y under z (z > x > y) closes a
  // loop through y and is refused.
  EXPECT_TRUE(service_->Update(x, "x", "", admin_, y));
  // The chain in the note above reads from child to parent: z's parent is x and x's is y. Going up
  // from z therefore reaches y, the group being moved.
  auto loop = service_->Update(y, "y", "", admin_, z.ID);
  ASSERT_FALSE(loop);
  // A loop is an invalid request, not a forbidden one: the caller manages both groups.
  EXPECT_TRUE(loop.error().IsInvalid());
}

}  // namespace
}  // namespace fernlow::group
