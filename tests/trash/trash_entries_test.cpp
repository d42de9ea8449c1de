// Trash entries of deleted files: the stored row, its metadata, and the
// 30-day expiry in local calendar days.
#include "trash/trash_entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "store/store_fixture.h"

namespace fernlow::trash {
namespace {

using fernlow::store::testing::StoreTest;

class TrashEntriesTest : public StoreTest {};

// The row's DeletedBy holds the file's owner, while the user who did the deleting appears only
// inside the metadata, as deleted_by_user.
TEST_F(TrashEntriesTest, EntryBelongsToTheOwnerAndNamesTheDeleter) {
  std::string owner = InsertUser("a@example.com");
  std::string deleter = InsertUser("b@example.com");
  std::string folder = InsertFolder(owner, "/docs");
  model::File file{.ID = "file-1",
                   .Name = "<empty>.txt",
                   .Path = "/sub/<empty>.txt",
                   .Hash = std::string(kSampleHash),
                   .Size = 0,
                   .Version = 3,
                   .OwnerID = owner,
                   .FolderID = folder};
  store::TrashRepo repo(Db());
  // The expiry depends on a time taken during the call, so the test brackets it between two clock
  // readings instead of expecting one exact value.
  Timestamp before = Timestamp::Now();
  auto item = MoveFileToTrash(repo, file, deleter, "folder-owner");
  Timestamp after = Timestamp::Now();
  ASSERT_TRUE(item) << item.error().message;

  auto stored = repo.GetByID(item->ID);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->OriginalType, model::TrashType::File);
  EXPECT_EQ(stored->OriginalID, "file-1");
  EXPECT_EQ(stored->Name, "<empty>.txt");
  EXPECT_EQ(stored->Path, "/sub/<empty>.txt");
  EXPECT_EQ(stored->DeletedBy, owner);
  EXPECT_EQ(stored->Metadata, R"({"deleted_by_user":")" + deleter + R"(","folder_id":")" + folder +
                                  R"(","folder_owner_id":"folder-owner","hash":")" + std::string(kSampleHash) +
                                  R"(","name":"\u003cempty\u003e.txt","owner_id":")" + owner +
                                  R"(","path":"/sub/\u003cempty\u003e.txt","size":0,"version":3})");
  EXPECT_GE(stored->ExpiresAt.unixSeconds, TrashExpiry(before).unixSeconds);
  EXPECT_LE(stored->ExpiresAt.unixSeconds, TrashExpiry(after).unixSeconds);
  EXPECT_FALSE(stored->DeletedAt.IsZero());
}

TEST_F(TrashEntriesTest, FailedInsertIsTheResult) {
  // Neither this owner nor this folder has been inserted; the move must report the failure and
  // leave no row behind.
  model::File file{.ID = "f", .Name = "n", .Path = "/n", .Hash = "h", .OwnerID = "no-such-user", .FolderID = "x"};
  store::TrashRepo repo(Db());
  EXPECT_FALSE(MoveFileToTrash(repo, file, "someone", "x-owner"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 0);
}

// Runs with the process's local zone set to `zone`, restoring it afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    // An unset TZ and an empty one mean different things, so the optional keeps them apart and an
    // unset variable is removed again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TrashExpiryTest, ThirtyCalendarDaysWithTheClockTimeKept) {
  // Must come before the cases are built, since mktime and ToLocal use the zone in force when they
  // run.
  ScopedZone berlin("Europe/Berlin");
  auto at = [](int y, int mo, int d, int h, int mi) {
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    // Lets mktime decide whether summer time applies; with 0, 23:30 on 9 April would be read as
    // winter time and land an hour late.
    t.tm_isdst = -1;
    return Timestamp{mktime(&t), 0, 0}.ToLocal();
  };
  struct Case {
    Timestamp made;
    Timestamp expires;
    // Thirty days are 720 hours, less one when the clocks go forward in between and plus one when
    // they go back.
    int64_t hoursApart;
  };
  const Case cases[] = {
      {at(2024, 1, 10, 23, 30), at(2024, 2, 9, 23, 30), 720},
      {at(2024, 3, 10, 23, 30), at(2024, 4, 9, 23, 30), 719},  // into summer time
      {at(2024, 10, 10, 12, 0), at(2024, 11, 9, 12, 0), 721},  // back to winter time
      {at(2024, 12, 20, 8, 15), at(2025, 1, 19, 8, 15), 720},  // across the year
  };
  for (const Case& c : cases) {
    Timestamp e = TrashExpiry(c.made);
    EXPECT_EQ(e.unixSeconds, c.expires.unixSeconds) << FormatRfc3339(c.made);
    // The offset must be that of the expiry day: made on 10 March at +3600, expiring on 9 April at
    // +7200.
    EXPECT_EQ(e.offsetSeconds, c.expires.offsetSeconds);
    EXPECT_EQ((e.unixSeconds - c.made.unixSeconds) / 3600, c.hoursApart);
  }
}

}  // namespace
}  // namespace fernlow::trash
