// TrashRepo: trash entries and the purge of expired ones.
#include "store/trash_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

class TrashRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  TrashRepo repo() { return TrashRepo(db()); }

  model::TrashItem item(const std::string& user, std::string_view name, Timestamp expires) {
    return model::TrashItem{.OriginalType = "file", .OriginalID = newUuidV4(), .Name = std::string(name),
                            .Path = "/" + std::string(name), .DeletedBy = user, .ExpiresAt = expires,
                            .Metadata = R"({"hash":"abc","size":3})"};
  }

  std::string create(model::TrashItem it) {
    auto s = repo().Create(it);
    EXPECT_TRUE(s) << s.error().message;
    return it.ID;
  }

  std::vector<std::string> remainingIds() {
    auto rows = db().queryAll("SELECT id FROM trash ORDER BY id", [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<std::string>{});
  }
};

TEST_F(TrashRepoTest, CreateAssignsIdAndStoresTheItem) {
  std::string user = insertUser("ann@example.com");
  Timestamp expires = Timestamp::now().plusSeconds(30 * 86400);
  model::TrashItem it = item(user, "a.txt", expires);
  it.ID = "caller-id";
  it.DeletedAt = parseDbTime("2001-01-01");

  ASSERT_TRUE(repo().Create(it));
  EXPECT_NE(it.ID, "caller-id");
  EXPECT_EQ(it.ID.size(), 36u);

  auto got = repo().GetByID(it.ID);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->OriginalType, "file");
  EXPECT_EQ(got->OriginalID, it.OriginalID);
  EXPECT_EQ(got->Name, "a.txt");
  EXPECT_EQ(got->Path, "/a.txt");
  EXPECT_EQ(got->DeletedBy, user);
  EXPECT_EQ(got->Metadata, it.Metadata);
  // The expiry is the server's local time with its offset; deletion time
  // is the column default in UTC, not the caller's value.
  EXPECT_EQ(got->ExpiresAt, expires);
  EXPECT_EQ(got->ExpiresAt.offsetSeconds, expires.offsetSeconds);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trash WHERE expires_at = ?", formatDbTime(expires)), 1);
  EXPECT_EQ(got->DeletedAt.offsetSeconds, 0);
  EXPECT_GT(got->DeletedAt, parseDbTime("2020-01-01"));

  auto missing = repo().GetByID("no-such-item");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(TrashRepoTest, CreateRefusesBadTypeAndUnknownUser) {
  std::string user = insertUser("ann@example.com");
  model::TrashItem badType = item(user, "a", Timestamp::now());
  badType.OriginalType = "link";
  auto s = repo().Create(badType);
  ASSERT_FALSE(s);
  EXPECT_TRUE(ConstraintFailed(s.error(), "CHECK")) << s.error().message;

  model::TrashItem noUser = item("no-such-user", "a", Timestamp::now());
  s = repo().Create(noUser);
  ASSERT_FALSE(s);
  EXPECT_TRUE(ConstraintFailed(s.error(), "FOREIGN KEY")) << s.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM trash"), 0);
}

TEST_F(TrashRepoTest, ListByUserGivesOwnDeletionsNewestFirst) {
  std::string ann = insertUser("ann@example.com");
  std::string bob = insertUser("bob@example.com");
  Timestamp later = Timestamp::now().plusSeconds(86400);
  std::string old = create(item(ann, "old", later));
  std::string bobs = create(item(bob, "bobs", later));
  std::string recent = create(item(ann, "recent", later));
  std::string middle = create(item(ann, "middle", later));
  execOk("UPDATE trash SET deleted_at = '2025-01-01 00:00:00' WHERE id = ?", old);
  execOk("UPDATE trash SET deleted_at = '2025-01-03 00:00:00' WHERE id = ?", recent);
  execOk("UPDATE trash SET deleted_at = '2025-01-02 00:00:00' WHERE id = ?", middle);
  execOk("UPDATE trash SET deleted_at = '2025-01-04 00:00:00' WHERE id = ?", bobs);

  auto list = repo().ListByUser(ann);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{recent, middle, old}));

  auto none = repo().ListByUser(insertUser("cy@example.com"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST_F(TrashRepoTest, DeleteRemovesOneItem) {
  std::string ann = insertUser("ann@example.com");
  std::string a = create(item(ann, "a", Timestamp::now()));
  std::string b = create(item(ann, "b", Timestamp::now()));
  ASSERT_TRUE(repo().Delete(a));
  ASSERT_TRUE(repo().Delete("no-such-item"));
  EXPECT_EQ(remainingIds(), std::vector<std::string>{b});
}

TEST(PurgeCutoffText, IsTheWallClockSecondInTheTimestampsOwnOffset) {
  struct Case {
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {"2025-03-01 14:03:07.5+02:00", "2025-03-01 14:03:07"},
      {"2025-03-01 14:03:07.999999999-05:30", "2025-03-01 14:03:07"},
      {"2025-12-31 23:59:59+00:00", "2025-12-31 23:59:59"},
      {"0999-01-02 03:04:05+01:00", "0999-01-02 03:04:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(purgeCutoffText(parseDbTime(c.stored)), c.want) << c.stored;
  }
}

TEST_F(TrashRepoTest, PurgeComparesTheStoredTextWithTheLocalSecond) {
  std::string ann = insertUser("ann@example.com");
  // The clock reads 14:03:07.5 local time in a zone at +02:00; the cut-off
  // text is "2025-03-01 14:03:07".
  Timestamp now = parseDbTime("2025-03-01 14:03:07.5+02:00");

  struct Case {
    const char* expiresAt;
    bool purged;
  };
  const Case cases[] = {
      {"2025-03-01 13:03:07.25+02:00", true},          // an hour ago, as Create writes it
      {"2025-03-01 14:03:06.999999999+02:00", true},   // the second before
      {"2025-03-01 14:03:07+02:00", false},            // within the current second
      {"2025-03-01 14:03:07.9+02:00", false},
      {"2025-03-01 14:04:07+02:00", false},            // a minute ahead
      {"2026-01-01 00:00:00+02:00", false},
      {"2025-03-01 12:03:06", true},                   // a UTC default-style text, read as local
      {"2025-03-01 13:00:00-05:00", true},             // the offset takes no part: 18:00 UTC, still purged
      {"2025-03-01 15:00:00+09:00", false},            // 06:00 UTC, long past, yet kept
      {"2025-03-01", true},                            // a bare date sorts before any time of that day
      {"2025-03-01T14:00:00", false},                  // "T" sorts after the blank: kept
      {"2025-02-28T23:00:00", true},
  };
  std::vector<std::string> kept;
  int64_t wantRemoved = 0;
  for (const auto& c : cases) {
    std::string id = create(item(ann, c.expiresAt, now));
    execOk("UPDATE trash SET expires_at = ? WHERE id = ?", c.expiresAt, id);
    if (c.purged) {
      ++wantRemoved;
    } else {
      kept.push_back(id);
    }
  }
  std::sort(kept.begin(), kept.end());

  auto removed = repo().PurgeExpiredAsOf(now);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, wantRemoved);
  EXPECT_EQ(remainingIds(), kept);
  for (const auto& c : cases) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM trash WHERE expires_at = ?", c.expiresAt), c.purged ? 0 : 1) << c.expiresAt;
  }

  auto again = repo().PurgeExpiredAsOf(now);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0);
}

TEST_F(TrashRepoTest, PurgeExpiredRemovesWhatExpiredByTheClock) {
  std::string ann = insertUser("ann@example.com");
  Timestamp now = Timestamp::now();
  std::string past = create(item(ann, "past", now.plusSeconds(-3600)));
  std::string future = create(item(ann, "future", now.plusSeconds(60)));

  auto removed = repo().PurgeExpired();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(remainingIds(), std::vector<std::string>{future});

  auto nothing = repo().PurgeExpired();
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_EQ(*nothing, 0);
}

}  // namespace
}  // namespace fernlow::store::testing
