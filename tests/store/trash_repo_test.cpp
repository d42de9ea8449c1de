// TrashRepo: trash entries and the purge of expired ones.
#include "store/trash_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

// Runs TrashRepo against the database that StoreTest sets up, and checks PurgeCutoffText on its
// own. Item builds an entry in memory, Create stores it and hands back the ID the repository gave
// it, and RemainingIds reads the table directly to show what a deletion or purge left. Where a
// test needs a column value that the repository would not write, it creates the row first and then
// overwrites the column by SQL. The purge tests rest on one rule: expiry is decided by comparing
// stored text, not instants.
class TrashRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  TrashRepo Repo() { return TrashRepo(Db()); }

  // Every item carries the hash "abc" unless a test replaces Metadata, so two plain items stand
  // for the same content. ID and DeletedAt stay unset here.
  model::TrashItem Item(const std::string& user, std::string_view name, Timestamp expires) {
    return model::TrashItem{.OriginalType = model::TrashType::File,
                            .OriginalID = NewUuidV4(),
                            .Name = std::string(name),
                            .Path = "/" + std::string(name),
                            .DeletedBy = user,
                            .ExpiresAt = expires,
                            .Metadata = R"({"hash":"abc","size":3})"};
  }

  // Takes a copy because the repository writes the new ID into its argument; the caller's own item
  // keeps the ID it had.
  std::string Create(model::TrashItem it) {
    auto s = Repo().Create(it);
    EXPECT_TRUE(s) << s.error().message;
    return it.ID;
  }

  // Sorted by ID, so a test expecting several rows must sort its own list first. A failed query is
  // recorded as a test failure and gives an empty list.
  std::vector<std::string> RemainingIds() {
    auto rows = Db().QueryAll("SELECT id FROM trash ORDER BY id", [](const Row& r) { return r.Text(0); });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<std::string>{});
  }
};

TEST_F(TrashRepoTest, CreateAssignsIdAndStoresTheItem) {
  std::string user = InsertUser("ann@example.com");
  Timestamp expires = Timestamp::Now().PlusSeconds(30 * 86400);
  model::TrashItem it = Item(user, "a.txt", expires);
  // Both values are set only to be overruled: the repository must replace the ID and ignore the
  // deletion time.
  it.ID = "caller-id";
  it.DeletedAt = ParseDbTime("2001-01-01");

  ASSERT_TRUE(Repo().Create(it));
  EXPECT_NE(it.ID, "caller-id");
  EXPECT_EQ(it.ID.size(), 36u);

  auto got = Repo().GetByID(it.ID);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->OriginalType, model::TrashType::File);
  EXPECT_EQ(got->OriginalID, it.OriginalID);
  EXPECT_EQ(got->Name, "a.txt");
  EXPECT_EQ(got->Path, "/a.txt");
  EXPECT_EQ(got->DeletedBy, user);
  EXPECT_EQ(got->Metadata, it.Metadata);
  // The expiry is the server's local time with its offset; deletion time
  // is the column default in UTC, not the caller's value.
  EXPECT_EQ(got->ExpiresAt, expires);
  EXPECT_EQ(got->ExpiresAt.offsetSeconds, expires.offsetSeconds);
  // Matches the column as text, so the stored expiry must equal FormatDbTime's output character
  // for character. The purge depends on that form, since it compares text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE expires_at = ?", FormatDbTime(expires)), 1);
  EXPECT_EQ(got->DeletedAt.offsetSeconds, 0);
  // The bound lies after the caller's 2001 date, so storing that date would fail here.
  EXPECT_GT(got->DeletedAt, ParseDbTime("2020-01-01"));

  auto missing = Repo().GetByID("no-such-item");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(TrashRepoTest, CreateRefusesAnUnknownUser) {
  model::TrashItem noUser = Item("no-such-user", "a", Timestamp::Now());
  auto s = Repo().Create(noUser);
  ASSERT_FALSE(s);
  EXPECT_TRUE(ConstraintFailed(s.error(), "FOREIGN KEY")) << s.error().message;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 0);
}

TEST_F(TrashRepoTest, ListByUserGivesOwnDeletionsNewestFirst) {
  std::string ann = InsertUser("ann@example.com");
  std::string bob = InsertUser("bob@example.com");
  Timestamp later = Timestamp::Now().PlusSeconds(86400);
  std::string old = Create(Item(ann, "old", later));
  std::string bobs = Create(Item(bob, "bobs", later));
  std::string recent = Create(Item(ann, "recent", later));
  std::string middle = Create(Item(ann, "middle", later));
  // The rows are created moments apart, so fixed dates replace their deletion times. The resulting
  // order, recent, middle, old, differs from the order of creation, which therefore cannot pass by
  // accident.
  ExecOk("UPDATE trash SET deleted_at = '2025-01-01 00:00:00' WHERE id = ?", old);
  ExecOk("UPDATE trash SET deleted_at = '2025-01-03 00:00:00' WHERE id = ?", recent);
  ExecOk("UPDATE trash SET deleted_at = '2025-01-02 00:00:00' WHERE id = ?", middle);
  // Bob's entry is the newest of all, so it would head Ann's list if the user filter were lost.
  ExecOk("UPDATE trash SET deleted_at = '2025-01-04 00:00:00' WHERE id = ?", bobs);

  auto list = Repo().ListByUser(ann);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{recent, middle, old}));

  auto none = Repo().ListByUser(InsertUser("cy@example.com"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST_F(TrashRepoTest, DeleteRemovesOneItem) {
  std::string ann = InsertUser("ann@example.com");
  std::string a = Create(Item(ann, "a", Timestamp::Now()));
  std::string b = Create(Item(ann, "b", Timestamp::Now()));
  ASSERT_TRUE(Repo().Delete(a));
  // An ID that matches nothing counts as success, and the check below shows that it removed
  // nothing else.
  ASSERT_TRUE(Repo().Delete("no-such-item"));
  EXPECT_EQ(RemainingIds(), std::vector<std::string>{b});
}

// Needs no database, hence no fixture. The fraction is cut, not rounded: 14:03:07.999999999 stays
// 14:03:07. The offset is dropped without shifting the time, and the year keeps its leading zero,
// so that texts of equal shape sort by time.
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
    EXPECT_EQ(PurgeCutoffText(ParseDbTime(c.stored)), c.want) << c.stored;
  }
}

TEST_F(TrashRepoTest, PurgeComparesTheStoredTextWithTheLocalSecond) {
  std::string ann = InsertUser("ann@example.com");
  // The clock reads 14:03:07.5 local time in a zone at +02:00; the cut-off
  // text is "2025-03-01 14:03:07".
  Timestamp now = ParseDbTime("2025-03-01 14:03:07.5+02:00");

  struct Case {
    const char* expiresAt;
    bool purged;
  };
  // A row goes when its text sorts strictly before "2025-03-01 14:03:07".
  // "14:03:06.999999999+02:00" differs at the last digit of the seconds, 6 before 7, and goes.
  // "14:03:07+02:00" has the whole cut-off as its prefix and is longer, so it sorts after and
  // stays. "2025-02-28T23:00:00" is decided at the month, before its "T" is reached.
  const Case cases[] = {
      {"2025-03-01 13:03:07.25+02:00", true},         // an hour ago, as Create writes it
      {"2025-03-01 14:03:06.999999999+02:00", true},  // the second before
      {"2025-03-01 14:03:07+02:00", false},           // within the current second
      {"2025-03-01 14:03:07.9+02:00", false},
      {"2025-03-01 14:04:07+02:00", false},  // a minute ahead
      {"2026-01-01 00:00:00+02:00", false},
      {"2025-03-01 12:03:06", true},         // a UTC default-style text, read as local
      {"2025-03-01 13:00:00-05:00", true},   // the offset takes no part: 18:00 UTC, still purged
      {"2025-03-01 15:00:00+09:00", false},  // 06:00 UTC, long past, yet kept
      {"2025-03-01", true},                  // a bare date sorts before any time of that day
      {"2025-03-01T14:00:00", false},        // "T" sorts after the blank: kept
      {"2025-02-28T23:00:00", true},
  };
  std::vector<std::string> kept;
  int64_t wantRemoved = 0;
  for (const auto& c : cases) {
    std::string id = Create(Item(ann, c.expiresAt, now));
    // Create formats a Timestamp and could not produce texts such as a bare date, so the exact
    // text is put in afterwards.
    ExecOk("UPDATE trash SET expires_at = ? WHERE id = ?", c.expiresAt, id);
    if (c.purged) {
      ++wantRemoved;
    } else {
      kept.push_back(id);
    }
  }
  std::sort(kept.begin(), kept.end());

  auto removed = Repo().PurgeExpiredAsOf(now);
  ASSERT_TRUE(removed) << removed.error().message;
  // Six of the twelve cases are marked as purged.
  EXPECT_EQ(*removed, wantRemoved);
  EXPECT_EQ(RemainingIds(), kept);
  // The expiry texts all differ, so each count is 0 or 1 and a failure names the row that was
  // wrongly kept or removed.
  for (const auto& c : cases) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE expires_at = ?", c.expiresAt), c.purged ? 0 : 1) << c.expiresAt;
  }

  // A second purge at the same moment finds nothing, and that is a count of 0, not an error.
  auto again = Repo().PurgeExpiredAsOf(now);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0);
}

TEST_F(TrashRepoTest, PurgeExpiredRemovesWhatExpiredByTheClock) {
  std::string ann = InsertUser("ann@example.com");
  Timestamp now = Timestamp::Now();
  // The purge reads the clock itself, later than this test did. An hour back and a minute ahead
  // keep both rows clear of the current second, where an entry is still kept.
  std::string past = Create(Item(ann, "past", now.PlusSeconds(-3600)));
  std::string future = Create(Item(ann, "future", now.PlusSeconds(60)));

  auto removed = Repo().PurgeExpired();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(RemainingIds(), std::vector<std::string>{future});

  auto nothing = Repo().PurgeExpired();
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_EQ(*nothing, 0);
}

TEST_F(TrashRepoTest, PurgeExpiredEntriesNamesTheContentsTheyKept) {
  std::string ann = InsertUser("ann@example.com");
  Timestamp now = Timestamp::Now();
  model::TrashItem first = Item(ann, "a", now.PlusSeconds(-60));
  model::TrashItem second = Item(ann, "b", now.PlusSeconds(-60));  // the same content, named twice
  model::TrashItem broken = Item(ann, "c", now.PlusSeconds(-60));
  // Metadata that cannot be parsed must not hold up the purge: the row is removed and counted but
  // yields no hash. The folder entry below, valid JSON without a hash, fares the same.
  broken.Metadata = "{not json";
  model::TrashItem folder = Item(ann, "d", now.PlusSeconds(-60));
  folder.Metadata = R"({"name":"d","path":"/d"})";
  model::TrashItem kept = Item(ann, "e", now.PlusSeconds(3600));
  kept.Metadata = R"({"hash":"def"})";
  for (const auto* it : {&first, &second, &broken, &folder}) Create(*it);
  std::string keptID = Create(kept);

  auto purged = Repo().PurgeExpiredEntries(now);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(purged->Count, 4);
  // Four rows go but only two carry a hash. "abc" comes once for each entry and is not merged, and
  // "def" is absent because its row stays.
  EXPECT_EQ(purged->Hashes, (std::vector<std::string>{"abc", "abc"}));
  EXPECT_EQ(RemainingIds(), std::vector<std::string>{keptID});
}

}  // namespace
}  // namespace fernlow::store::testing
