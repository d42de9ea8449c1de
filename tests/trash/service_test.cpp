// The trash service on a real database and a real blob store: where a
// restore lands and under which name, who may restore, what a failed
// restore leaves behind, restores racing for one entry, and which blobs a
// purge collects.
#include "trash/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "store/file_repo.h"
#include "trash/trash_fixture.h"

namespace fernlow::trash {
namespace {

using testing::TrashTest;

// A restore's failure as its replies tell it apart: the kind and the step.
struct Failure {
  ErrorKind kind;
  // Needed beside the kind because four of the constants below are Internal and differ only here.
  // It holds a Step as an int.
  int stage;
  // Compares both fields, so a failure of the right kind at the wrong step does not match.
  bool operator==(const Failure&) const = default;
  // Googletest finds this by argument-dependent lookup and prints readable values when a
  // comparison fails.
  friend void PrintTo(const Failure& f, std::ostream* os) {
    *os << "kind " << static_cast<int>(f.kind) << " at step " << f.stage;
  }
};
// Drops the message, so the checks hold whatever the wording is.
Failure Of(const Error& e) { return {e.kind, e.stage}; }
constexpr Failure kGone{ErrorKind::NotFound, static_cast<int>(Step::Entry)};
// A refusal carries stage 0 and no named Step.
constexpr Failure kRefused{ErrorKind::Forbidden, 0};
constexpr Failure kCorrupted{ErrorKind::Internal, static_cast<int>(Step::Metadata)};
constexpr Failure kIncomplete{ErrorKind::Internal, static_cast<int>(Step::MetadataFields)};
constexpr Failure kRowFailed{ErrorKind::Internal, static_cast<int>(Step::Row)};
constexpr Failure kEntryKept{ErrorKind::Internal, static_cast<int>(Step::EntryRemoval)};

// Calls the service directly, with no handler between. Ann owns folder_; Bob has no role on it
// until a test gives him one.
class TrashServiceTest : public TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    ann_ = InsertUser("ann@example.com");
    bob_ = InsertUser("bob@example.com");
    folder_ = InsertFolder(ann_, "/work");
  }

  // The entries EachUsable hands over, in its order.
  Result<std::vector<model::TrashItem>> List(const std::string& user) {
    std::vector<model::TrashItem> items;
    // The service hands entries to the callback one by one. If it fails after some of them, those
    // already collected are dropped and the caller gets the error alone.
    if (auto st = service_->EachUsable(user, [&](const model::TrashItem& item) { items.push_back(item); }); !st) {
      return Fail(st.error());
    }
    return items;
  }

  // Matches the exact path in one folder, so 0 does not rule out a copy under the " (restored)"
  // name or in another folder.
  int64_t FilesAt(const std::string& folder, std::string_view path) {
    return Count("SELECT COUNT(*) FROM files WHERE folder_id = ? AND path = ?", folder, path);
  }

  std::string ann_, bob_, folder_;
};

// Who may use a file's entry: the owner of the folder it was deleted from,
// always; its owner and its deleter only while they may edit that folder;
// when the folder is gone, its owner alone. Entries that record no folder
// owner are decided from the folder as it is, or by whom they are filed
// under when it is gone.
TEST_F(TrashServiceTest, WhoMayUseAnEntryFollowsTheFolder) {
  // Cara is the deleter named in the metadata. Dan appears nowhere in it and holds no share, so he
  // is refused in each case.
  const std::string cara = InsertUser("cara@example.com");
  const std::string dan = InsertUser("dan@example.com");
  auto metadata = [&](const std::string& folder, const std::string& folderOwner) {
    // An empty folderOwner leaves the key out altogether, which is how an entry that records no
    // folder owner looks.
    std::string owner = folderOwner.empty() ? "" : R"("folder_owner_id":")" + folderOwner + R"(",)";
    return R"({"deleted_by_user":")" + cara + R"(","folder_id":")" + folder + R"(",)" + owner +
           R"("hash":"h","name":"n.txt","owner_id":")" + bob_ + R"(","path":"/n.txt","size":1,"version":2})";
  };
  const struct {
    const char* what;
    std::string folder, folderOwner;
    bool editors;  // Bob and Cara hold the editor role on the folder
    std::vector<std::string> allowed;
  } cases[] = {
      {"folder there, roles held", folder_, ann_, true, {ann_, bob_, cara}},
      {"folder there, roles gone", folder_, ann_, false, {ann_}},
      {"folder gone", "gone-folder", ann_, true, {ann_}},
      {"no recorded owner, folder there", folder_, "", false, {ann_}},
      {"no recorded owner, folder gone", "gone-folder", "", true, {bob_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Shares of the previous case would otherwise carry over and let Bob and Cara through in
    // "roles gone".
    ExecOk("DELETE FROM shares");
    if (c.editors) {
      for (const std::string& user : {bob_, cara}) {
        // The shares are on folder_ even in the cases whose entry names "gone-folder", so there
        // they give no right to the entry.
        ExecOk("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, 'editor', ?)",
               "share-" + user, folder_, user, ann_);
      }
    }
    model::TrashItem entry = InsertEntry(bob_, model::TrashType::File, metadata(c.folder, c.folderOwner));
    for (const std::string& user : {ann_, bob_, cara, dan}) {
      const bool want = std::find(c.allowed.begin(), c.allowed.end(), user) != c.allowed.end();
      auto listed = List(user);
      ASSERT_TRUE(listed) << listed.error().message;
      bool seen = std::any_of(listed->begin(), listed->end(), [&](const auto& e) { return e.ID == entry.ID; });
      EXPECT_EQ(seen, want) << "list by " << user;
      // Listing and purging are held to the same rule: whoever sees the entry may purge it, and
      // whoever does not is refused.
      auto purged = service_->Purge(entry.ID, user);
      EXPECT_EQ(purged.has_value(), want) << "purge by " << user;
      // A permitted purge has consumed the entry, so the next user gets an equal one under a new
      // ID. In the first case Ann, Bob and Cara each purge one, and Dan is refused the fourth.
      if (purged) entry = InsertEntry(bob_, model::TrashType::File, metadata(c.folder, c.folderOwner));
      if (!want) {
        // The entry exists, so the refusal has to be Forbidden and not NotFound.
        EXPECT_TRUE(purged.error().IsForbidden()) << purged.error().message;
      }
    }
    // The last user tried is Dan, who is refused, so one entry is left over at the end of each
    // case.
    ExecOk("DELETE FROM trash");
  }
}

TEST_F(TrashServiceTest, RestoresTheFileIntoItsFolder) {
  model::TrashItem entry = Trash(folder_, ann_, "/docs/report.pdf", "quarterly figures");
  auto restored = service_->Restore(entry.ID, {ann_});
  ASSERT_TRUE(restored) << restored.error().message;
  // The outcome holds either a file or a folder, matching the entry's type, and the other stays
  // empty.
  ASSERT_TRUE(restored->File);
  EXPECT_FALSE(restored->Folder);
  const model::File& file = *restored->File;
  EXPECT_EQ(file.Name, "report.pdf");
  EXPECT_EQ(file.Path, "/docs/report.pdf");
  // "quarterly figures" is 17 bytes long: 9 + 1 + 7.
  EXPECT_EQ(file.Size, 17);
  EXPECT_EQ(file.Version, 1);
  EXPECT_EQ(file.OwnerID, ann_);
  EXPECT_EQ(file.FolderID, folder_);
  EXPECT_EQ(file.ID, entry.OriginalID);  // back under its own ID
  EXPECT_EQ(restored->Entry.ID, entry.ID);
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(FilesAt(folder_, "/docs/report.pdf"), 1);
  // Exactly one invalidation, for the folder that received the file.
  EXPECT_EQ(Invalidated(), std::vector<std::string>{folder_});
}

TEST_F(TrashServiceTest, OccupiedPathGetsTheRestoredNameOnce) {
  struct Case {
    const char* path;
    const char* name;
    const char* copyPath;
  };
  // The suffix goes in front of the last dot, so "/archive.tar.gz" becomes "/archive.tar
  // (restored).gz"; "/notes" has no dot and gets it at the end. The cases share one folder, so
  // their paths have to differ.
  const Case cases[] = {
      {"/docs/report.pdf", "report (restored).pdf", "/docs/report (restored).pdf"},
      {"/report.pdf", "report (restored).pdf", "/report (restored).pdf"},
      {"/notes", "notes (restored)", "/notes (restored)"},
      {"/archive.tar.gz", "archive.tar (restored).gz", "/archive.tar (restored).gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    model::TrashItem entry = Trash(folder_, ann_, c.path, std::string("old ") + c.path);
    // Filled only after the entry was made, so the file that now holds the path is a different one
    // and must keep its name.
    InsertFile(folder_, ann_, c.path);
    auto restored = service_->Restore(entry.ID, {ann_});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->File->Name, c.name);
    EXPECT_EQ(restored->File->Path, c.copyPath);
    // The entry keeps the name it had; the reply's audit detail uses it.
    EXPECT_EQ(restored->Entry.Path, c.path);
  }
}

TEST_F(TrashServiceTest, ThirdClashFailsAndChangesNothing) {
  model::TrashItem entry = Trash(folder_, ann_, "/r.txt", "third");
  InsertFile(folder_, ann_, "/r.txt");
  InsertFile(folder_, ann_, "/r (restored).txt");
  auto restored = service_->Restore(entry.ID, {ann_});
  ASSERT_FALSE(restored);
  // There is no second fallback such as a number: with the path and its " (restored)" form both
  // taken, writing the row fails.
  EXPECT_EQ(Of(restored.error()), kRowFailed);
  EXPECT_EQ(Entries(), 1);
  // The two files are the ones inserted above to occupy the names.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 2);
  EXPECT_TRUE(Invalidated().empty());
}

TEST_F(TrashServiceTest, FileOfADeletedFolderGoesToThePersonalSpace) {
  std::string space = InsertSpace(ann_, "Ann", "personal");
  // Both entries record the same path. The first to be restored gets it, and the second then has
  // to give way.
  model::TrashItem first = Trash(folder_, ann_, "/x/y.txt", "first");
  model::TrashItem second = Trash(folder_, ann_, "/x/y.txt", "second");
  // Removing the folder row after the deletions leaves both entries with a folder ID that leads
  // nowhere.
  ExecOk("DELETE FROM folders WHERE id = ?", folder_);

  auto one = service_->Restore(first.ID, {ann_});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->File->FolderID, space);
  EXPECT_EQ(one->File->Path, "/x/y.txt");
  // The same clash rule holds there.
  auto two = service_->Restore(second.ID, {ann_});
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->File->FolderID, space);
  EXPECT_EQ(two->File->Path, "/x/y (restored).txt");
  // Both invalidations go to the space where the files landed, none to the deleted folder.
  EXPECT_EQ(Invalidated(), (std::vector<std::string>{space, space}));
}

TEST_F(TrashServiceTest, DeletedFolderAndNoPersonalSpaceFails) {
  model::TrashItem entry = Trash(folder_, ann_, "/lost.txt", "lost");
  ExecOk("DELETE FROM folders WHERE id = ?", folder_);
  auto restored = service_->Restore(entry.ID, {ann_});
  ASSERT_FALSE(restored);
  // Ann has no personal space here, unlike in the test above, so there is no place for the row.
  // The metadata itself is readable, hence the Row step.
  EXPECT_EQ(Of(restored.error()), kRowFailed);
  EXPECT_EQ(Entries(), 1);
}

// The owner of a file in someone else's folder restores it only while he
// may still write there.
TEST_F(TrashServiceTest, RestoreNeedsTheEditorRoleOnTheFolder) {
  struct Case {
    const char* role;  // Ann's share on Bob's folder, "" for none
    bool restored;
  };
  const Case cases[] = {{"", false}, {"viewer", false}, {"editor", true}, {"owner", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // A folder for each case, its path made from the role, so that entries and files of one case
    // cannot affect the next.
    std::string bobs = InsertFolder(bob_, std::string("/bob-") + c.role);
    // Ann is an editor in each case while the file is trashed, and the role under test is set only
    // afterwards. The restore is thus judged by her role at that moment, not by the one she had at
    // the deletion.
    std::string share = InsertUserShare(bobs, ann_, "editor", bob_);
    model::TrashItem entry = Trash(bobs, ann_, "/a.txt", std::string("ann's file ") + c.role);
    if (std::string_view(c.role).empty()) {
      ExecOk("DELETE FROM shares WHERE id = ?", share);
    } else {
      ExecOk("UPDATE shares SET role = ? WHERE id = ?", c.role, share);
    }
    auto restored = service_->Restore(entry.ID, {ann_});
    EXPECT_EQ(restored.has_value(), c.restored);
    if (!c.restored) {
      EXPECT_EQ(Of(restored.error()), kRefused);
      // Counted by ID, because the entries refused in earlier cases are still in the table.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE id = ?", entry.ID), 1);
      EXPECT_EQ(FilesAt(bobs, "/a.txt"), 0);
    }
  }
}

TEST_F(TrashServiceTest, OnlyTheOwnerOfAnExistingEntryRestores) {
  model::TrashItem entry = Trash(folder_, ann_, "/mine.txt", "mine");
  auto byBob = service_->Restore(entry.ID, {bob_});
  ASSERT_FALSE(byBob);
  EXPECT_EQ(Of(byBob.error()), kRefused);
  auto unknown = service_->Restore("no-such-entry", {ann_});
  ASSERT_FALSE(unknown);
  // An ID that matches nothing is reported as gone, while Bob's attempt on an existing entry is
  // reported as forbidden.
  EXPECT_EQ(Of(unknown.error()), kGone);
  EXPECT_EQ(Entries(), 1);
}

// Of two restores of one entry, exactly one creates the file; the other
// finds the entry gone.
TEST_F(TrashServiceTest, ConcurrentRestoresOfOneEntry) {
  // One round may happen to run the two restores one after the other; repeating it gives them more
  // chances to overlap. The expected result is the same either way.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string path = "/race-" + std::to_string(round) + ".txt";
    model::TrashItem entry = Trash(folder_, ann_, path, "raced " + path);
    // Holds both threads until each has arrived, so they start together. The count must equal the
    // number of threads: a higher one would block them forever.
    std::latch start(2);
    const Error unset = InternalError("did not run");
    // Both slots begin as an Internal failure, which does not equal kGone, so a restore that never
    // stored its result fails the checks below.
    Result<RestoreOutcome> results[2] = {Fail(unset), Fail(unset)};
    std::vector<std::thread> threads;
    for (Result<RestoreOutcome>& result : results) {
      // Each thread writes its own slot, so the results need no lock. The captured locals stay
      // alive because the threads are joined within the same round.
      threads.emplace_back([&] {
        start.arrive_and_wait();
        result = service_->Restore(entry.ID, {ann_});
      });
    }
    for (std::thread& t : threads) t.join();
    int succeeded = 0;
    for (const Result<RestoreOutcome>& result : results) {
      if (result) {
        ++succeeded;
      } else {
        // The loser must find no entry. If it still saw one, it would meet the winner's file on
        // the path and could create a second copy under the " (restored)" name.
        EXPECT_EQ(Of(result.error()), kGone) << result.error().message;
      }
    }
    EXPECT_EQ(succeeded, 1);
    // The pattern also catches "/race-3 (restored).txt", so a second copy would be counted. In
    // round 1 it would match "/race-10.txt" too, but rounds 10 to 19 have not run yet.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE folder_id = ? AND path LIKE ?", folder_,
                    "/race-" + std::to_string(round) + "%"),
              1);
  }
  EXPECT_EQ(Entries(), 0);
}

TEST_F(TrashServiceTest, RestoreOfContentNoLongerStoredFails) {
  model::TrashItem entry = Trash(folder_, ann_, "/gone.txt", "blob removed behind our back");
  auto hash = EntryContentHash(entry);
  ASSERT_TRUE(hash);
  // Deletes the blob straight from the store, so the entry still names a hash with no content
  // behind it.
  ASSERT_TRUE(store_->Delete(*hash));
  auto restored = service_->Restore(entry.ID, {ann_});
  ASSERT_FALSE(restored);
  // Missing content counts as a failure to write the row: the entry stays and no file appears that
  // could not be read.
  EXPECT_EQ(Of(restored.error()), kRowFailed);
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(FilesAt(folder_, "/gone.txt"), 0);
}

TEST_F(TrashServiceTest, FailedEntryRemovalTakesTheRowBack) {
  model::TrashItem entry = Trash(folder_, ann_, "/kept.txt", "kept");
  ExecOk("CREATE TRIGGER keep BEFORE DELETE ON trash BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto restored = service_->Restore(entry.ID, {ann_});
  ASSERT_FALSE(restored);
  // The failure names the removal as its step, which keeps it apart from a row that could not be
  // written.
  EXPECT_EQ(Of(restored.error()), kEntryKept);
  EXPECT_EQ(Entries(), 1);
  // A row left behind would occupy the path, and the second attempt below would land on "/kept
  // (restored).txt".
  EXPECT_EQ(FilesAt(folder_, "/kept.txt"), 0);
  EXPECT_TRUE(Invalidated().empty());

  // Nothing was left half done: once the entry can go, the restore works
  // and lands on the original name.
  ExecOk("DROP TRIGGER keep");
  auto again = service_->Restore(entry.ID, {ann_});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->File->Path, "/kept.txt");
}

TEST_F(TrashServiceTest, UnreadableMetadata) {
  struct Case {
    model::TrashType type;
    const char* metadata;
    Failure failure;
  };
  // Text that is not JSON, has the wrong shape or holds a value of the wrong type is corrupted;
  // readable metadata that lacks needed fields is incomplete. So a size of 1.5 is corrupted, while
  // "null" is read as metadata with no fields. The longest incomplete file case has a name, path,
  // hash and owner but neither folder_id nor size.
  const Case cases[] = {
      {model::TrashType::File, "not json", kCorrupted},
      {model::TrashType::File, "[1,2]", kCorrupted},
      {model::TrashType::File, R"({"name":"a","size":"big"})", kCorrupted},
      {model::TrashType::File, R"({"name":"a","size":1.5})", kCorrupted},
      {model::TrashType::File, "{}", kIncomplete},
      {model::TrashType::File, "null", kIncomplete},
      {model::TrashType::File, R"({"name":"a","path":"/a","hash":"h","owner_id":"o"})", kIncomplete},
      {model::TrashType::Folder, "42", kCorrupted},
      {model::TrashType::Folder, R"({"name":"d","path":"/d","owner_id":"o","restricted":"yes"})", kCorrupted},
      {model::TrashType::Folder, R"({"name":"d","path":"/d"})", kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(model::ToText(c.type)) + " " + c.metadata);
    model::TrashItem entry = InsertEntry(ann_, c.type, c.metadata);
    auto restored = service_->Restore(entry.ID, {ann_});
    ASSERT_FALSE(restored);
    EXPECT_EQ(Of(restored.error()), c.failure);
    // A failed restore must keep the entry. It is looked up by ID because those of earlier cases
    // remain as well.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE id = ?", entry.ID), 1);
  }
}

TEST_F(TrashServiceTest, KeysOfTheMetadataMatchIgnoringCase) {
  // The blob has to be stored for real, as a restore whose content is missing fails.
  std::string hash = PutBlob("mixed case");
  // There is no version key here, and the restore still succeeds, so it is not among the required
  // fields.
  model::TrashItem entry = InsertEntry(ann_, model::TrashType::File,
                                       R"({"NAME":"m.txt","Path":"/m.txt","hash":")" + hash + R"(","Owner_ID":")" +
                                           ann_ + R"(","folder_id":")" + folder_ + R"(","size":10})");
  auto restored = service_->Restore(entry.ID, {ann_});
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->File->Path, "/m.txt");
  // The size recorded in the metadata, which is also the length of "mixed case": 5 + 1 + 4.
  EXPECT_EQ(restored->File->Size, 10);
}

TEST_F(TrashServiceTest, RestoresFolderEntries) {
  // A subfolder goes back under its parent, whose hash is cleared.
  auto sub =
      service_->Restore(InsertEntry(ann_, model::TrashType::Folder,
                                    R"({"name":"sub","path":"/work/sub","owner_id":")" + ann_ + R"(","parent_id":")" +
                                        folder_ + R"(","space_type":"","restricted":false})",
                                    "sub")
                            .ID,
                        {ann_});
  ASSERT_TRUE(sub) << sub.error().message;
  ASSERT_TRUE(sub->Folder);
  EXPECT_FALSE(sub->File);
  EXPECT_EQ(sub->Folder->ParentID, folder_);
  EXPECT_EQ(sub->Folder->Path, "/work/sub");
  // Invalidations pile up over the restores of this test, so the last one is the one that belongs
  // to this restore.
  EXPECT_EQ(Invalidated().back(), folder_);

  // A space comes back as a space, its own hash cleared.
  auto space = service_->Restore(InsertEntry(ann_, model::TrashType::Folder,
                                             R"({"name":"Team","path":"/Team","owner_id":")" + ann_ +
                                                 R"(","parent_id":null,"space_type":"project","restricted":true})",
                                             "Team")
                                     .ID,
                                 {ann_});
  ASSERT_TRUE(space) << space.error().message;
  EXPECT_EQ(space->Folder->SpaceType, model::SpaceType::Project);
  EXPECT_TRUE(space->Folder->Restricted);
  // A parent_id of null means no parent, so the folder comes back at the top.
  EXPECT_FALSE(space->Folder->ParentID);
  EXPECT_EQ(Invalidated().back(), space->Folder->ID);

  // Under a folder where the user may only read: refused.
  std::string bobs = InsertFolder(bob_, "/bobs");
  // Ann owns the subfolder but is only a viewer of its parent, and it is the parent's role that
  // decides.
  InsertUserShare(bobs, ann_, "viewer", bob_);
  model::TrashItem under = InsertEntry(
      ann_, model::TrashType::Folder,
      R"({"name":"in","path":"/bobs/in","owner_id":")" + ann_ + R"(","parent_id":")" + bobs + R"("})", "in");
  auto refused = service_->Restore(under.ID, {ann_});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Of(refused.error()), kRefused);
  // The subfolder and the space have left the trash, so the refused entry is the only one there.
  EXPECT_EQ(Entries(), 1);

  // A space type outside the vocabulary: refused where the row would be
  // written, in the database's words, and the entry stays.
  model::TrashItem odd =
      InsertEntry(ann_, model::TrashType::Folder,
                  R"({"name":"Club","path":"/Club","owner_id":")" + ann_ + R"(","space_type":"club"})", "Club");
  auto unknownType = service_->Restore(odd.ID, {ann_});
  ASSERT_FALSE(unknownType);
  // The unknown type passes the metadata checks and is stopped by the table's CHECK constraint,
  // hence the Row step and not Metadata.
  EXPECT_EQ(Of(unknownType.error()), kRowFailed);
  EXPECT_EQ(unknownType.error().message,
            "create folder: CHECK constraint failed: space_type IN ('', 'personal', 'department', 'project')");
  // The refused subfolder and the "Club" entry.
  EXPECT_EQ(Entries(), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE path = '/Club'"), 0);
}

TEST_F(TrashServiceTest, PurgeCollectsOnlyUnreferencedBlobs) {
  // Four entries but three blobs: the last two have the same content and therefore the same hash.
  model::TrashItem alone = Trash(folder_, ann_, "/alone.txt", "only the trash has this");
  model::TrashItem used = Trash(folder_, ann_, "/used.txt", "a file still has this");
  model::TrashItem twiceA = Trash(folder_, ann_, "/twice-a.txt", "two entries have this");
  model::TrashItem twiceB = Trash(folder_, ann_, "/twice-b.txt", "two entries have this");
  std::string aloneHash = *EntryContentHash(alone);
  std::string usedHash = *EntryContentHash(used);
  std::string twiceHash = *EntryContentHash(twiceA);
  // A live file with the same hash, which keeps that blob in use after its trash entry is purged.
  InsertFile(folder_, ann_, "/other.txt", usedHash);

  // twiceB is left out, so that its entry still refers to the shared blob when the checks below
  // run.
  for (const model::TrashItem* entry : {&alone, &used, &twiceA}) {
    auto purged = service_->Purge(entry->ID, ann_);
    ASSERT_TRUE(purged) << purged.error().message;
    EXPECT_EQ(purged->OriginalID, entry->OriginalID);
  }
  EXPECT_FALSE(BlobStored(aloneHash));
  EXPECT_TRUE(BlobStored(usedHash));   // the file's content
  EXPECT_TRUE(BlobStored(twiceHash));  // the other entry's content
  EXPECT_EQ(Entries(), 1);

  // With the last entry that names it gone, the shared blob is collected too.
  ASSERT_TRUE(service_->Purge(twiceB.ID, ann_));
  EXPECT_FALSE(BlobStored(twiceHash));
}

TEST_F(TrashServiceTest, PurgeRefusals) {
  model::TrashItem entry = Trash(folder_, ann_, "/p.txt", "purge me");
  std::string hash = *EntryContentHash(entry);

  auto byBob = service_->Purge(entry.ID, bob_);
  ASSERT_FALSE(byBob);
  EXPECT_TRUE(byBob.error().IsForbidden());
  auto unknown = service_->Purge("no-such-entry", ann_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().IsNotFound());

  // A refused removal is an internal failure, whatever the database said.
  ExecOk("CREATE TRIGGER keep BEFORE DELETE ON trash BEGIN SELECT RAISE(ABORT, 'not found'); END");
  auto refused = service_->Purge(entry.ID, ann_);
  ASSERT_FALSE(refused);
  // The trigger's text is "not found", so an error classified by its message would come out as
  // NotFound and tell the caller the entry does not exist.
  EXPECT_TRUE(refused.error().IsInternal());
  ExecOk("DROP TRIGGER keep");
  EXPECT_EQ(Entries(), 1);
  // The entry is still there and still names the blob; collecting it would make a later restore
  // fail.
  EXPECT_TRUE(BlobStored(hash));
}

TEST_F(TrashServiceTest, PurgeExpiredRemovesEveryUsersExpiredEntriesAndTheirBlobs) {
  model::TrashItem annOld = Trash(folder_, ann_, "/old.txt", "expired, alone");
  std::string bobsFolder = InsertFolder(bob_, "/bob");
  // This entry and the live one below share their content, so purging this one must not take the
  // blob away from the other.
  model::TrashItem bobOld = Trash(bobsFolder, bob_, "/old.txt", "expired, shared with a live entry");
  model::TrashItem bobLive = Trash(bobsFolder, bob_, "/live.txt", "expired, shared with a live entry");
  model::TrashItem annUsed = Trash(folder_, ann_, "/used.txt", "expired, used by a file");
  InsertFile(folder_, ann_, "/in-use.txt", *EntryContentHash(annUsed));
  // No hash can be read from this metadata. The entry must still be removed and counted, or it
  // would stay in the trash for good.
  model::TrashItem odd = InsertEntry(ann_, model::TrashType::File, "not json", "odd");
  for (const model::TrashItem* entry : {&annOld, &bobOld, &annUsed, &odd}) Expire(entry->ID);

  auto count = service_->PurgeExpired();
  ASSERT_TRUE(count) << count.error().message;
  // annOld, bobOld, annUsed and odd. bobLive has not expired and is the one entry left.
  EXPECT_EQ(*count, 4);
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE id = ?", bobLive.ID), 1);
  // The only one of the three blobs that nothing refers to any more.
  EXPECT_FALSE(BlobStored(*EntryContentHash(annOld)));
  EXPECT_TRUE(BlobStored(*EntryContentHash(bobLive)));
  EXPECT_TRUE(BlobStored(*EntryContentHash(annUsed)));

  auto again = service_->PurgeExpired();
  ASSERT_TRUE(again) << again.error().message;
  // Having nothing to purge is a success with a count of 0, not a failure.
  EXPECT_EQ(*again, 0);
}

TEST_F(TrashServiceTest, ListsTheUsersOwnEntriesNewestFirst) {
  model::TrashItem older = Trash(folder_, ann_, "/older.txt", "older");
  model::TrashItem newer = Trash(folder_, ann_, "/newer.txt", "newer");
  Trash(InsertFolder(bob_, "/bob"), bob_, "/bobs.txt", "bob's");
  // Set by hand, because two entries made in quick succession can fall in the same second, and
  // then their IDs would decide the order. The older entry was also inserted first, so the
  // expected order is the reverse of insertion.
  ExecOk("UPDATE trash SET deleted_at = '2024-01-01 10:00:00' WHERE id = ?", older.ID);
  ExecOk("UPDATE trash SET deleted_at = '2024-01-02 10:00:00' WHERE id = ?", newer.ID);
  auto items = List(ann_);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ID, newer.ID);
  EXPECT_EQ((*items)[1].ID, older.ID);
}

// A trash longer than a page, its entries deleted in a few seconds: read a
// page at a time, each entry comes once, newest first and by ID within a
// second, across the page edges.
TEST_F(TrashServiceTest, ListsALongTrashWholeAcrossPages) {
  // Has to stay larger than the service's page size, or the listing would never cross a page edge.
  constexpr int kEntries = 700;
  // The empty metadata could not be restored, but the entries are listed all the same: with no
  // folder to go by, they belong to the user they are filed under.
  for (int i = 0; i < kEntries; ++i) InsertEntry(ann_, model::TrashType::Folder, "{}");
  // Spreads the rows over three days, one second in each: rowid 5 gives 1 + 5 % 3 = 3, so
  // 2024-01-03. About 233 entries then share each timestamp, so page edges fall between equal
  // times and only the ID can tell where the next page begins.
  ExecOk("UPDATE trash SET deleted_at = '2024-01-0' || (1 + rowid % 3) || ' 10:00:00'");
  auto items = List(ann_);
  ASSERT_TRUE(items) << items.error().message;
  // The reference order comes from one unpaged query, with the ID breaking ties in descending
  // order as well.
  auto expected = Db().QueryAll("SELECT id FROM trash ORDER BY deleted_at DESC, id DESC",
                                [](const store::Row& r) { return r.Text(0); });
  ASSERT_TRUE(expected);
  std::vector<std::string> listed;
  for (const model::TrashItem& item : *items) listed.push_back(item.ID);
  EXPECT_EQ(listed.size(), static_cast<size_t>(kEntries));
  // Comparing the whole sequence finds what the size alone would miss, such as one entry listed
  // twice and another skipped at a page edge.
  EXPECT_EQ(listed, *expected);
}

}  // namespace
}  // namespace fernlow::trash
