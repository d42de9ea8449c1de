// UserRepo against a real database file.
#include "store/user_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Runs UserRepo through creation, lookup, listing and updates, on the database that StoreTest sets
// up. Create stores a user and returns it as the repository reports it, so tests take generated
// IDs from there. Changes are read back through the repository, or by direct SQL where the stored
// form itself matters. Creation times are overwritten by SQL where a test depends on their order.
class UserRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  UserRepo Repo() { return UserRepo(Db()); }

  // Creates a user that must succeed.
  model::User Create(std::string_view email, std::string_view name = "someone") {
    auto u = Repo().Create(email, name);
    EXPECT_TRUE(u) << u.error().message;
    // After a failed creation the caller gets a blank user, so the test reports the failure and
    // goes on instead of reading a missing value.
    return u.value_or(model::User{});
  }
};

TEST_F(UserRepoTest, CreateFillsDefaultsAndReadsBackByIdAndExactEmail) {
  model::User made = Create("ann@example.com", "ann");

  EXPECT_EQ(made.ID.size(), 36u);
  EXPECT_EQ(made.Email, "ann@example.com");
  EXPECT_EQ(made.Name, "ann");
  EXPECT_EQ(made.Role, model::UserRole::Member);
  EXPECT_FALSE(made.Disabled);
  EXPECT_FALSE(made.CreatedAt.IsZero());
  EXPECT_EQ(made.CreatedAt.offsetSeconds, 0);  // column default: UTC

  // Both lookups must find the same row, so one set of checks serves for the two.
  for (auto got : {Repo().GetByID(made.ID), Repo().GetByEmail("ann@example.com")}) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->ID, made.ID);
    EXPECT_EQ(got->Email, made.Email);
    EXPECT_EQ(got->Role, made.Role);
    EXPECT_EQ(got->CreatedAt, made.CreatedAt);
  }
}

TEST_F(UserRepoTest, LookupsThatMatchNothingGiveNotFound) {
  Create("ann@example.com");
  // The addresses differ from the stored one by a capital letter and by a missing last letter: the
  // match takes case into account and covers the whole address.
  for (auto got :
       {Repo().GetByID("no-such-id"), Repo().GetByEmail("Ann@example.com"), Repo().GetByEmail("ann@example.co")}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsNotFound());
    EXPECT_EQ(got.error().message, kNoRowsText);
  }
}

TEST_F(UserRepoTest, CreateWithTakenAddressFailsAndWritesNothing) {
  Create("ann@example.com", "first");
  auto again = Repo().Create("ann@example.com", "second");
  ASSERT_FALSE(again);
  // The refusal comes from the database's UNIQUE constraint, not from a lookup made beforehand in
  // this test.
  EXPECT_TRUE(ConstraintFailed(again.error(), "UNIQUE")) << again.error().message;
  // A failed count turns into -1, which no real count can equal, so the failure shows up here too.
  EXPECT_EQ(Repo().Count().value_or(-1), 1);
  EXPECT_EQ(Repo().GetByEmail("ann@example.com")->Name, "first");
}

TEST_F(UserRepoTest, ListIsOldestFirst) {
  std::string late = Create("late@example.com").ID;
  std::string early = Create("early@example.com").ID;
  std::string middle = Create("middle@example.com").ID;
  // Users are created as late, early, middle and dated so that the expected order is early,
  // middle, late. Neither the order of creation nor its reverse would pass.
  ExecOk("UPDATE users SET created_at = '2024-01-03 00:00:00' WHERE id = ?", late);
  ExecOk("UPDATE users SET created_at = '2024-01-01 00:00:00' WHERE id = ?", early);
  ExecOk("UPDATE users SET created_at = '2024-01-02 00:00:00' WHERE id = ?", middle);

  auto list = Repo().List();
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& u : *list) ids.push_back(u.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{early, middle, late}));
}

TEST_F(UserRepoTest, EmptyTableListsNothingAndCountsZero) {
  auto list = Repo().List();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(Repo().Count().value_or(-1), 0);
}

TEST_F(UserRepoTest, SetDisabledAndUpdateRoleChangeOnlyTheirRow) {
  model::User ann = Create("ann@example.com");
  model::User bob = Create("bob@example.com");

  ASSERT_TRUE(Repo().SetDisabled(ann.ID, true));
  ASSERT_TRUE(Repo().UpdateRole(ann.ID, model::UserRole::Admin));
  // Reads the column past the repository, so a matching mistake in writing and reading the flag
  // cannot hide itself.
  EXPECT_EQ(Count("SELECT disabled FROM users WHERE id = ?", ann.ID), 1);  // stored as the integer 1
  EXPECT_TRUE(Repo().GetByID(ann.ID)->Disabled);
  EXPECT_EQ(Repo().GetByID(ann.ID)->Role, model::UserRole::Admin);
  // Bob is the control: an update that lost its ID condition would change his row as well.
  EXPECT_FALSE(Repo().GetByID(bob.ID)->Disabled);
  EXPECT_EQ(Repo().GetByID(bob.ID)->Role, model::UserRole::Member);

  ASSERT_TRUE(Repo().SetDisabled(ann.ID, false));
  EXPECT_EQ(Count("SELECT disabled FROM users WHERE id = ?", ann.ID), 0);

  // Unknown IDs are not an error: these operations do not report matches.
  EXPECT_TRUE(Repo().SetDisabled("no-such-id", true));
  EXPECT_TRUE(Repo().UpdateRole("no-such-id", model::UserRole::Admin));
}

// Disabling a user takes the ID out of ListActiveIDs but leaves the row in Count, which stays at 3
// throughout.
TEST_F(UserRepoTest, ActiveIdsAndCountTreatDisabledUsersApart) {
  std::string ann = Create("ann@example.com").ID;
  std::string bob = Create("bob@example.com").ID;
  std::string cy = Create("cy@example.com").ID;
  ASSERT_TRUE(Repo().SetDisabled(bob, true));

  auto active = Repo().ListActiveIDs();
  ASSERT_TRUE(active) << active.error().message;
  // The order of active IDs is not part of what is checked, and generated IDs do not follow the
  // order of creation, so both lists are sorted before they are compared.
  std::sort(active->begin(), active->end());
  std::vector<std::string> want{ann, cy};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*active, want);
  EXPECT_EQ(Repo().Count().value_or(-1), 3);

  ASSERT_TRUE(Repo().SetDisabled(ann, true));
  ASSERT_TRUE(Repo().SetDisabled(cy, true));
  active = Repo().ListActiveIDs();
  ASSERT_TRUE(active) << active.error().message;
  // With every user disabled the call still succeeds and gives an empty list.
  EXPECT_TRUE(active->empty());
  EXPECT_EQ(Repo().Count().value_or(-1), 3);
}

}  // namespace
}  // namespace fernlow::store::testing
