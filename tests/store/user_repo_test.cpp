// UserRepo against a real database file.
#include "store/user_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

class UserRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  UserRepo repo() { return UserRepo(db()); }

  // Creates a user that must succeed.
  model::User create(std::string_view email, std::string_view name = "someone") {
    auto u = repo().Create(email, name);
    EXPECT_TRUE(u) << u.error().message;
    return u.value_or(model::User{});
  }
};

TEST_F(UserRepoTest, CreateFillsDefaultsAndReadsBackByIdAndExactEmail) {
  model::User made = create("ann@example.com", "ann");

  EXPECT_EQ(made.ID.size(), 36u);
  EXPECT_EQ(made.Email, "ann@example.com");
  EXPECT_EQ(made.Name, "ann");
  EXPECT_EQ(made.Role, "member");
  EXPECT_FALSE(made.Disabled);
  EXPECT_FALSE(made.CreatedAt.isZero());
  EXPECT_EQ(made.CreatedAt.offsetSeconds, 0);  // column default: UTC

  for (auto got : {repo().GetByID(made.ID), repo().GetByEmail("ann@example.com")}) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->ID, made.ID);
    EXPECT_EQ(got->Email, made.Email);
    EXPECT_EQ(got->Role, made.Role);
    EXPECT_EQ(got->CreatedAt, made.CreatedAt);
  }
}

TEST_F(UserRepoTest, LookupsThatMatchNothingGiveNotFound) {
  create("ann@example.com");
  for (auto got : {repo().GetByID("no-such-id"), repo().GetByEmail("Ann@example.com"), repo().GetByEmail("ann@example.co")}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsNotFound());
    EXPECT_EQ(got.error().message, kNoRowsText);
  }
}

TEST_F(UserRepoTest, CreateWithTakenAddressFailsAndWritesNothing) {
  create("ann@example.com", "first");
  auto again = repo().Create("ann@example.com", "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(ConstraintFailed(again.error(), "UNIQUE")) << again.error().message;
  EXPECT_EQ(repo().Count().value_or(-1), 1);
  EXPECT_EQ(repo().GetByEmail("ann@example.com")->Name, "first");
}

TEST_F(UserRepoTest, ListIsOldestFirst) {
  std::string late = create("late@example.com").ID;
  std::string early = create("early@example.com").ID;
  std::string middle = create("middle@example.com").ID;
  execOk("UPDATE users SET created_at = '2024-01-03 00:00:00' WHERE id = ?", late);
  execOk("UPDATE users SET created_at = '2024-01-01 00:00:00' WHERE id = ?", early);
  execOk("UPDATE users SET created_at = '2024-01-02 00:00:00' WHERE id = ?", middle);

  auto list = repo().List();
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& u : *list) ids.push_back(u.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{early, middle, late}));
}

TEST_F(UserRepoTest, EmptyTableListsNothingAndCountsZero) {
  auto list = repo().List();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(repo().Count().value_or(-1), 0);
}

TEST_F(UserRepoTest, SetDisabledAndUpdateRoleChangeOnlyTheirRow) {
  model::User ann = create("ann@example.com");
  model::User bob = create("bob@example.com");

  ASSERT_TRUE(repo().SetDisabled(ann.ID, true));
  ASSERT_TRUE(repo().UpdateRole(ann.ID, "admin"));
  EXPECT_EQ(count("SELECT disabled FROM users WHERE id = ?", ann.ID), 1);  // stored as the integer 1
  EXPECT_TRUE(repo().GetByID(ann.ID)->Disabled);
  EXPECT_EQ(repo().GetByID(ann.ID)->Role, "admin");
  EXPECT_FALSE(repo().GetByID(bob.ID)->Disabled);
  EXPECT_EQ(repo().GetByID(bob.ID)->Role, "member");

  ASSERT_TRUE(repo().SetDisabled(ann.ID, false));
  EXPECT_EQ(count("SELECT disabled FROM users WHERE id = ?", ann.ID), 0);

  // Unknown IDs are not an error: these operations do not report matches.
  EXPECT_TRUE(repo().SetDisabled("no-such-id", true));
  EXPECT_TRUE(repo().UpdateRole("no-such-id", "admin"));
}

TEST_F(UserRepoTest, UpdateRoleOutsideTheVocabularyFailsAndKeepsTheRole) {
  model::User ann = create("ann@example.com");
  for (std::string_view bad : {"owner", "Admin", ""}) {
    auto s = repo().UpdateRole(ann.ID, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(ConstraintFailed(s.error(), "CHECK")) << s.error().message;
  }
  EXPECT_EQ(repo().GetByID(ann.ID)->Role, "member");
}

TEST_F(UserRepoTest, ActiveIdsAndCountTreatDisabledUsersApart) {
  std::string ann = create("ann@example.com").ID;
  std::string bob = create("bob@example.com").ID;
  std::string cy = create("cy@example.com").ID;
  ASSERT_TRUE(repo().SetDisabled(bob, true));

  auto active = repo().ListActiveIDs();
  ASSERT_TRUE(active) << active.error().message;
  std::sort(active->begin(), active->end());
  std::vector<std::string> want{ann, cy};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*active, want);
  EXPECT_EQ(repo().Count().value_or(-1), 3);

  ASSERT_TRUE(repo().SetDisabled(ann, true));
  ASSERT_TRUE(repo().SetDisabled(cy, true));
  active = repo().ListActiveIDs();
  ASSERT_TRUE(active) << active.error().message;
  EXPECT_TRUE(active->empty());
  EXPECT_EQ(repo().Count().value_or(-1), 3);
}

}  // namespace
}  // namespace fernlow::store::testing
