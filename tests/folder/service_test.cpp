// The folder service against a real database and blob store: names and
// paths, renames and moves carrying their subtree (paths and space), cycle
// refusal also between concurrent moves, subtree deletion into the trash as
// one transaction, and the space operations.
#include "folder/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "folder/folder_name.h"
#include "store/file_repo.h"
#include "store/file_version_repo.h"
#include "store/trash_repo.h"
#include "sync/sync_fixture.h"
#include "trash/trash_entries.h"

namespace fernlow::folder::testing {
namespace {

class FolderServiceTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    service_ = std::make_unique<Service>(Db(), *merkle_);
    ann_ = InsertUser("ann@example.com");
    bob_ = InsertUser("bob@example.com");
  }

  Service& Folders() { return *service_; }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure
  // the test goes on with a default Folder, so the first message reported is the one to look at.
  model::Folder MustCreate(std::string_view name, const std::string& owner,
                           const std::optional<std::string>& parent = std::nullopt) {
    auto f = Folders().Create(name, owner, parent, std::nullopt);
    EXPECT_TRUE(f) << name << ": " << (f ? "" : f.error().message);
    return f.value_or(model::Folder{});
  }

  // A row that is missing and a query that failed both read as "<gone>".
  std::string PathOf(const std::string& id) {
    auto path = Db().QueryText("SELECT path FROM folders WHERE id = ?", id);
    return path.value_or("<gone>");
  }

  std::optional<std::string> SpaceOf(const std::string& id) {
    auto space = Db().QueryOne(
        "SELECT space_id FROM folders WHERE id = ?", [](const store::Row& r) { return r.OptText(0); }, id);
    return space.value_or(std::nullopt);
  }

  std::unique_ptr<Service> service_;
  std::string ann_, bob_;
};

TEST(FolderNameTest, RulesInOrder) {
  // 128 two-byte characters: 256 bytes, fewer than 256 characters.
  std::string twoByteChars;
  for (int i = 0; i < 128; ++i) twoByteChars += "é";
  struct Case {
    std::string name;
    std::string error;  // "" = accepted
  } cases[] = {
      {"", "folder name cannot be empty"},
      {"   ", "folder name cannot be empty"},
      {".", "folder name cannot be . or .."},
      {" .. ", "folder name cannot be . or .."},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "folder name too long (max 255 characters)"},
      {twoByteChars, "folder name too long (max 255 characters)"},
      {"a/b", "folder name contains invalid characters"},
      {"a\\b", "folder name contains invalid characters"},
      {"a:b", "folder name contains invalid characters"},
      {"a|b", "folder name contains invalid characters"},
      {"a*b", "folder name contains invalid characters"},
      {"a?b", "folder name contains invalid characters"},
      {"a\"b", "folder name contains invalid characters"},
      {std::string("a\0b", 3), "folder name contains invalid characters"},
      {"a\x01"
       "b",
       "folder name contains invalid characters"},
      {"a\x7f", "folder name contains invalid characters"},
      {"Notes\n", "folder name contains invalid characters"},
      {"<angle>", ""},
      {" Notes ", ""},
      {"日本語", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateFolderName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.error) << c.name;
      EXPECT_TRUE(st.error().IsInvalid());
    }
  }
}

TEST_F(FolderServiceTest, CreateBuildsPathsAndInheritsSpace) {
  model::Folder docs = MustCreate("Docs", ann_);
  EXPECT_EQ(docs.Path, "/Docs");
  EXPECT_FALSE(docs.SpaceID);
  model::Folder sub = MustCreate("Sub", ann_, docs.ID);
  EXPECT_EQ(sub.Path, "/Docs/Sub");

  auto team = Folders().CreateSpace("Team", ann_, model::SpaceType::Project, false);
  ASSERT_TRUE(team) << team.error().message;
  EXPECT_EQ(team->Path, "/Team");
  model::Folder inSpace = MustCreate("A", ann_, team->ID);
  EXPECT_EQ(inSpace.SpaceID, team->ID);
  model::Folder deeper = MustCreate("B", ann_, inSpace.ID);
  EXPECT_EQ(deeper.SpaceID, team->ID);
  EXPECT_EQ(deeper.Path, "/Team/A/B");

  model::Folder spaced = MustCreate(" Notes ", ann_, docs.ID);
  EXPECT_EQ(spaced.Name, " Notes ");
  EXPECT_EQ(spaced.Path, "/Docs/ Notes ");

  EXPECT_FALSE(Folders().Create("Docs", ann_, std::nullopt, std::nullopt));  // the owner's path is taken
  EXPECT_TRUE(Folders().Create("Docs", bob_, std::nullopt, std::nullopt));   // another owner's is not
  auto orphan = Folders().Create("x", ann_, std::string("no-such-folder"), std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message.starts_with("parent folder not found: ")) << orphan.error().message;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'create' AND file_id IS NULL"), 6);
}

TEST_F(FolderServiceTest, RenameCarriesTheSubtreeAndLeavesOtherOwnersAlone) {
  model::Folder a = MustCreate("A", ann_);
  model::Folder x = MustCreate("x", bob_, a.ID);  // made by another user inside
  model::Folder y = MustCreate("y", ann_, x.ID);
  std::string file = InsertFile(y.ID, bob_, "/f.txt");
  model::Folder bobsA = MustCreate("A", bob_);
  model::Folder bobsZ = MustCreate("z", bob_, bobsA.ID);
  model::Folder ax = MustCreate("Ax", ann_);

  auto renamed = Folders().Update(a.ID, std::string("B"), std::nullopt, {ann_});
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->Name, "B");
  EXPECT_EQ(renamed->Path, "/B");
  EXPECT_EQ(PathOf(x.ID), "/B/x");
  EXPECT_EQ(PathOf(y.ID), "/B/x/y");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = ? AND folder_id = ?", file, y.ID), 1);
  EXPECT_EQ(PathOf(bobsA.ID), "/A");
  EXPECT_EQ(PathOf(bobsZ.ID), "/A/z");
  EXPECT_EQ(PathOf(ax.ID), "/Ax");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'rename' AND folder_id = ? AND path = '/B'", a.ID),
            1);

  // A sibling's name is the owner's path already: refused, nothing changed.
  auto clash = Folders().Update(a.ID, std::string("Ax"), std::nullopt, {ann_});
  EXPECT_FALSE(clash);
  EXPECT_EQ(PathOf(a.ID), "/B");
  EXPECT_EQ(PathOf(y.ID), "/B/x/y");

  // Neither name nor parent: nothing changes, the event is still written.
  auto same = Folders().Update(a.ID, std::nullopt, std::nullopt, {ann_});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Path, "/B");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'rename' AND folder_id = ?", a.ID), 2);
}

TEST_F(FolderServiceTest, MoveCarriesPathsAndSpaceAndRefusesCycles) {
  auto team = Folders().CreateSpace("Team", ann_, model::SpaceType::Project, false);
  auto mine = Folders().CreateSpace("Mine", ann_, model::SpaceType::Personal, true);
  ASSERT_TRUE(team && mine);
  model::Folder a = MustCreate("A", ann_, team->ID);
  model::Folder b = MustCreate("B", ann_, a.ID);
  model::Folder x = MustCreate("x", ann_, b.ID);
  model::Folder c = MustCreate("C", ann_, mine->ID);
  ASSERT_EQ(SpaceOf(x.ID), team->ID);

  auto moved = Folders().Update(b.ID, std::nullopt, c.ID, {ann_});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->Path, "/Mine/C/B");
  EXPECT_EQ(moved->ParentID, c.ID);
  EXPECT_EQ(moved->SpaceID, mine->ID);
  EXPECT_EQ(PathOf(x.ID), "/Mine/C/B/x");
  EXPECT_EQ(SpaceOf(x.ID), mine->ID);  // no longer readable through the team space

  // Onto a plain folder outside any space: the subtree leaves its space.
  model::Folder plain = MustCreate("Plain", ann_);
  ASSERT_TRUE(Folders().Update(b.ID, std::string("B2"), plain.ID, {ann_}));
  EXPECT_EQ(PathOf(b.ID), "/Plain/B2");
  EXPECT_FALSE(SpaceOf(x.ID));

  // Under itself or its own subfolder: refused, nothing changed.
  for (const std::string& target : {b.ID, x.ID}) {
    auto cycle = Folders().Update(b.ID, std::nullopt, target, {ann_});
    ASSERT_FALSE(cycle);
    EXPECT_TRUE(cycle.error().IsInvalid()) << cycle.error().message;
  }
  EXPECT_EQ(PathOf(b.ID), "/Plain/B2");
  EXPECT_EQ(PathOf(x.ID), "/Plain/B2/x");
  EXPECT_FALSE(Folders().Update(b.ID, std::nullopt, std::string("no-such-folder"), {ann_}));
  EXPECT_EQ(PathOf(b.ID), "/Plain/B2");
}

// Two folders moved under each other at the same moment: the cycle check
// and the move share one write transaction, so one of them must fail.
TEST_F(FolderServiceTest, CrosswiseMovesNeverCloseACycle) {
  for (int round = 0; round < 20; ++round) {
    model::Folder p = MustCreate("P" + std::to_string(round), ann_);
    model::Folder q = MustCreate("Q" + std::to_string(round), ann_);
    std::atomic<int> succeeded{0};
    std::thread one([&] { succeeded += Folders().Update(p.ID, std::nullopt, q.ID, {ann_}).has_value(); });
    std::thread two([&] { succeeded += Folders().Update(q.ID, std::nullopt, p.ID, {ann_}).has_value(); });
    one.join();
    two.join();
    EXPECT_EQ(succeeded.load(), 1) << "round " << round;
    store::FolderRepo repo(Db());
    EXPECT_FALSE(*repo.IsSelfOrAncestor(p.ID, repo.GetByID(p.ID)->ParentID.value_or("")) &&
                 *repo.IsSelfOrAncestor(q.ID, repo.GetByID(q.ID)->ParentID.value_or("")));
  }
}

TEST_F(FolderServiceTest, RenameMoveAndDeleteClearTheHashesAbove) {
  model::Folder top = MustCreate("Top", ann_);
  model::Folder mid = MustCreate("Mid", ann_, top.ID);
  model::Folder leaf = MustCreate("Leaf", ann_, mid.ID);
  model::Folder other = MustCreate("Other", ann_);
  auto cacheAll = [&] { ExecOk("UPDATE folders SET merkle_hash = 'cached'"); };
  auto cached = [&](const model::Folder& f) {
    return Count("SELECT COUNT(*) FROM folders WHERE id = ? AND merkle_hash = 'cached'", f.ID) == 1;
  };

  cacheAll();
  ASSERT_TRUE(Folders().Update(leaf.ID, std::string("Leaf2"), std::nullopt, {ann_}));
  EXPECT_FALSE(cached(mid));
  EXPECT_FALSE(cached(top));
  EXPECT_TRUE(cached(other));

  cacheAll();
  ASSERT_TRUE(Folders().Update(leaf.ID, std::nullopt, other.ID, {ann_}));
  EXPECT_FALSE(cached(mid));    // it lost a child
  EXPECT_FALSE(cached(other));  // it gained one

  cacheAll();
  ASSERT_TRUE(Folders().Delete(leaf.ID, {ann_}));
  EXPECT_FALSE(cached(other));
  EXPECT_TRUE(cached(top));
}

// A file that enters a folder after its files went (the mark was taken off
// meanwhile, as a failed deletion of a folder below does) is not taken
// silently by the folder row's cascade: it goes into the trash too.
TEST_F(FolderServiceTest, DeleteTrashesFilesThatEnteredAfterTheFolderWasEmptied) {
  model::Folder top = MustCreate("Top", ann_);
  std::string content = PutBlob("late content");
  InsertFile(top.ID, ann_, "/first.txt", content);
  ExecOk(
      "CREATE TRIGGER late_arrival AFTER DELETE ON files WHEN OLD.path = '/first.txt' BEGIN "
      "UPDATE folders SET deleting_by = NULL WHERE id = OLD.folder_id; "
      "INSERT INTO files (id, name, path, hash, size, owner_id, folder_id) "
      "VALUES ('late-file', 'late.txt', '/late.txt', OLD.hash, OLD.size, OLD.owner_id, OLD.folder_id); END");

  ASSERT_TRUE(Folders().Delete(top.ID, {ann_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE id = ?", top.ID), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE original_id = 'late-file'"), 1);
  EXPECT_TRUE(BlobStored(content));
}

TEST_F(FolderServiceTest, DeleteTrashesTheSubtreeWithTheVersionsOfItsFiles) {
  model::Folder top = MustCreate("Top", ann_);
  model::Folder sub = MustCreate("Sub", bob_, top.ID);
  model::Folder deep = MustCreate("Deep", ann_, sub.ID);
  model::Folder kept = MustCreate("Kept", ann_);
  std::string current = PutBlob("current content");
  std::string old = PutBlob("old content");
  std::string a = InsertFile(top.ID, ann_, "/a.txt", current);
  std::string b = InsertFile(sub.ID, bob_, "/b.txt", current);
  std::string c = InsertFile(deep.ID, ann_, "/c.txt", current);
  InsertFile(kept.ID, ann_, "/k.txt", current);
  store::FileVersionRepo versions(Db());
  ASSERT_TRUE(versions.Save(c, 1, old, 11, ann_));

  ASSERT_TRUE(Folders().Delete(top.ID, {ann_}));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE id IN (?, ?, ?)", top.ID, sub.ID, deep.ID), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id IN (?, ?, ?)", a, b, c), 0);
  // Each file in its owner's trash, the deleting user named in the metadata.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE deleted_by = ? AND original_id IN (?, ?)", ann_, a, c), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE deleted_by = ? AND original_id = ?", bob_, b), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE instr(metadata, ?) > 0", "\"deleted_by_user\":\"" + ann_ + "\""),
            3);
  // The version stays with the trashed file, and so does its content.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_versions WHERE file_id = ? AND hash = ?", c, old), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'delete' AND path = '/Top' AND folder_id IS NULL"),
            1);
  EXPECT_TRUE(BlobStored(current));
  EXPECT_TRUE(BlobStored(old));
  EXPECT_EQ(PathOf(kept.ID), "/Kept");
}

// A move or a deletion whose event cannot be stored fails and changes
// nothing: the folder stays where it was, with its files (a deletion's
// first slice is refused with its first file's event).
TEST_F(FolderServiceTest, AFolderChangeWhoseEventCannotBeStoredChangesNothing) {
  model::Folder top = MustCreate("Top", ann_);
  model::Folder sub = MustCreate("Sub", ann_, top.ID);
  model::Folder other = MustCreate("Other", ann_);
  std::string file = InsertFile(sub.ID, ann_, "/f.txt");
  const int64_t events = Count("SELECT COUNT(*) FROM sync_events");
  ExecOk("CREATE TRIGGER refuse_events BEFORE INSERT ON sync_events BEGIN SELECT RAISE(ABORT, 'log refused'); END");

  EXPECT_FALSE(Folders().Update(sub.ID, std::nullopt, other.ID, {ann_}));
  EXPECT_FALSE(Folders().Delete(top.ID, {ann_}));

  EXPECT_EQ(PathOf(sub.ID), "/Top/Sub");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = ? AND folder_id = ?", file, sub.ID), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE deleting_by IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder_tombstones"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), events);
}

// Slices of two rows over a tree of several folders: the same result as
// one deletion, whichever slice a file or folder fell into.
TEST_F(FolderServiceTest, DeleteInSlicesEndsAsOneDeletion) {
  Service sliced(Db(), *merkle_, {.deleteBatchRows = 2, .deleteMaxBatches = 1});
  model::Folder top = MustCreate("T", ann_);
  std::vector<std::string> folders = {top.ID};
  for (int i = 0; i < 3; ++i) folders.push_back(MustCreate("s" + std::to_string(i), ann_, folders.back()).ID);
  folders.push_back(MustCreate("side", bob_, top.ID).ID);
  std::vector<std::string> contents, files;
  for (size_t i = 0; i < 7; ++i) {
    contents.push_back(PutBlob("t" + std::to_string(i)));
    files.push_back(InsertFile(folders[i % folders.size()], i % 2 ? bob_ : ann_, "/f" + std::to_string(i) + ".txt",
                               contents.back()));
  }
  std::string old = PutBlob("old t");
  store::FileVersionRepo versions(Db());
  ASSERT_TRUE(versions.Save(files[3], 1, old, 5, bob_));

  ASSERT_TRUE(sliced.Delete(top.ID, {ann_}));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 7);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT original_id) FROM trash"), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_versions"), 1);
  for (const std::string& hash : contents) EXPECT_TRUE(BlobStored(hash));
  EXPECT_TRUE(BlobStored(old));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'delete' AND path = ?", top.Path), 1);
}

// A file that cannot go into the trash fails its slice whole: the slices
// before stay (their files are in the trash, each with its entry), the
// rest of the subtree is given back, visible as it stands, and nothing is
// lost.
TEST_F(FolderServiceTest, AFailedSliceKeepsWhatCameBeforeAndGivesBackTheRest) {
  Service sliced(Db(), *merkle_, {.deleteBatchRows = 1, .deleteMaxBatches = 1});
  model::Folder top = MustCreate("Top", ann_);
  model::Folder sub = MustCreate("Sub", ann_, top.ID);
  std::string fine = InsertFile(top.ID, ann_, "/fine.txt");
  std::string refused = InsertFile(sub.ID, ann_, "/refused.txt");
  store::FileVersionRepo versions(Db());
  ASSERT_TRUE(versions.Save(refused, 1, std::string(64, 'a'), 1, ann_));
  ExecOk(
      "CREATE TRIGGER refuse_trash BEFORE INSERT ON trash WHEN NEW.name = 'refused.txt' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_FALSE(sliced.Delete(top.ID, {ann_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE original_id = ?", fine), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = ?", fine), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE id = ? AND folder_id = ?", refused, sub.ID), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_versions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE deleting_by IS NOT NULL"), 0);
  EXPECT_TRUE(Folders().HasPermission(sub.ID, ann_, model::Role::Owner));
  // The file that went is logged with it; the folder's deletion is not.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'delete'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'delete' AND path = '/fine.txt'"), 1);

  ExecOk("DROP TRIGGER refuse_trash");
  ASSERT_TRUE(sliced.Delete(top.ID, {ann_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 2);
}

// From its first transaction on, a folder being deleted is gone for every
// reader and refuses every writer, below it too.
TEST_F(FolderServiceTest, AMarkedSubtreeIsGoneForReadersAndWriters) {
  model::Folder top = MustCreate("Top", ann_);
  model::Folder sub = MustCreate("Sub", ann_, top.ID);
  model::Folder other = MustCreate("Other", ann_);
  InsertUserShare(sub.ID, bob_, "editor", ann_);
  store::FolderRepo repo(Db());
  ASSERT_TRUE(repo.MarkDeleting(top.ID, ann_));

  for (const model::Folder* f : {&top, &sub}) {
    SCOPED_TRACE(f->Name);
    EXPECT_FALSE(Folders().HasPermission(f->ID, ann_, model::Role::Viewer));
    EXPECT_FALSE(Folders().HasPermission(f->ID, bob_, model::Role::Viewer));
    EXPECT_FALSE(Folders().GetTree(f->ID, ann_));
    EXPECT_FALSE(Folders().Create("new", ann_, f->ID, std::nullopt));
    EXPECT_FALSE(Folders().Update(f->ID, std::string("renamed"), std::nullopt, {ann_}));
    EXPECT_FALSE(Folders().Update(other.ID, std::nullopt, f->ID, {ann_}));
    EXPECT_FALSE(Folders().Delete(f->ID, {ann_}));
  }
  auto listed = Folders().List(std::nullopt, ann_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, other.ID);
  EXPECT_TRUE(Folders().List(top.ID, bob_)->empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE parent_id = ? OR parent_id = ?", top.ID, sub.ID), 1);
}

// A stop in the middle of a deletion: the next start finishes it for the
// user who began it, nested marks of another deletion included.
TEST_F(FolderServiceTest, FinishInterruptedDeletionsEndsWhatAStopCutShort) {
  model::Folder top = MustCreate("Top", ann_);
  model::Folder sub = MustCreate("Sub", ann_, top.ID);
  model::Folder inner = MustCreate("Inner", bob_, sub.ID);
  model::Folder kept = MustCreate("Kept", ann_);
  std::string done = InsertFile(top.ID, ann_, "/done.txt");
  std::string left = InsertFile(sub.ID, ann_, "/left.txt");
  std::string innerFile = InsertFile(inner.ID, bob_, "/inner.txt");
  InsertFile(kept.ID, ann_, "/kept.txt");
  store::FolderRepo repo(Db());
  // Bob began deleting Inner, then Ann the whole of Top; one slice of hers
  // had committed when the server stopped.
  ASSERT_TRUE(repo.MarkDeleting(inner.ID, bob_));
  ASSERT_TRUE(repo.MarkDeleting(top.ID, ann_));
  {
    store::TrashRepo trash(Db());
    auto file = store::FileRepo(Db()).GetByID(done);
    ASSERT_TRUE(file);
    ASSERT_TRUE(trash::MoveFileToTrash(trash, *file, ann_, ann_));
    ExecOk("DELETE FROM files WHERE id = ?", done);
  }

  EXPECT_EQ(Folders().FinishInterruptedDeletions(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE id IN (?, ?, ?)", top.ID, sub.ID, inner.ID), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE original_id IN (?, ?, ?)", done, left, innerFile), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash WHERE original_id = ? AND instr(metadata, ?) > 0", left,
                  "\"deleted_by_user\":\"" + ann_ + "\""),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'delete' AND path = '/Top' AND user_id = ?", ann_),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(Folders().FinishInterruptedDeletions(), 0);
}

// Parent links that form a cycle (never made by the service, but stored
// data may hold one) end every walk.
TEST_F(FolderServiceTest, WalksEndOnAStoredCycle) {
  model::Folder a = MustCreate("A", ann_);
  model::Folder b = MustCreate("B", ann_, a.ID);
  model::Folder c = MustCreate("C", ann_, b.ID);
  InsertFile(c.ID, ann_, "/f.txt");
  ExecOk("UPDATE folders SET parent_id = ? WHERE id = ?", c.ID, a.ID);

  auto tree = Folders().GetTree(a.ID, ann_);
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_EQ(tree->Children.size(), 1u);
  ASSERT_EQ(tree->Children[0].Children.size(), 1u);
  EXPECT_TRUE(tree->Children[0].Children[0].Children.empty());  // A again is left out
  EXPECT_EQ(tree->Children[0].Children[0].Files.size(), 1u);

  EXPECT_FALSE(Folders().Update(b.ID, std::nullopt, c.ID, {ann_}));
  ASSERT_TRUE(Folders().Delete(a.ID, {ann_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 1);
}

// The tree and the listing of a folder the user may view show, at every
// level, the children he may view: inherited ones too, a restricted one
// only through a share of its own, nothing below a hidden one. Of a folder
// he may not view, the tree is refused and the listing keeps to his own and
// shared folders.
TEST_F(FolderServiceTest, TreeAndListingShowWhatTheUserMayView) {
  model::Folder top = MustCreate("Top", ann_);
  MustCreate("Own", bob_, top.ID);
  model::Folder open = MustCreate("Open", ann_, top.ID);
  MustCreate("Deeper", ann_, open.ID);
  model::Folder closed = MustCreate("Closed", ann_, top.ID);
  model::Folder below = MustCreate("Below", ann_, closed.ID);
  model::Folder lent = MustCreate("Lent", ann_, top.ID);
  ExecOk("UPDATE folders SET restricted = 1 WHERE id IN (?, ?)", closed.ID, lent.ID);
  InsertUserShare(top.ID, bob_, "viewer", ann_);
  InsertUserShare(lent.ID, bob_, "viewer", ann_);
  InsertUserShare(below.ID, bob_, "editor", ann_);  // under a folder he may not view
  InsertFile(top.ID, ann_, "/b.txt");
  InsertFile(top.ID, ann_, "/a.txt");
  InsertFile(open.ID, ann_, "/o.txt");
  std::string carl = InsertUser("carl@example.com");

  // Each node as name(children...), files left out.
  std::function<std::string(const model::FolderTree&)> shape = [&](const model::FolderTree& node) {
    std::string out = node.Folder.Name + "(";
    for (const auto& child : node.Children) out += shape(child) + (&child == &node.Children.back() ? "" : " ");
    return out + ")";
  };
  auto tree = Folders().GetTree(top.ID, bob_);
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(shape(*tree), "Top(Lent() Open(Deeper()) Own())");
  ASSERT_EQ(tree->Files.size(), 2u);
  EXPECT_EQ(tree->Files[0].Name, "a.txt");
  EXPECT_EQ(tree->Children[1].Files.size(), 1u);
  EXPECT_EQ(shape(*Folders().GetTree(top.ID, ann_)), "Top(Closed(Below()) Lent() Open(Deeper()) Own())");
  EXPECT_EQ(shape(*Folders().GetTree(below.ID, bob_)), "Below()");
  InsertUserShare(open.ID, carl, "viewer", ann_);
  for (const std::string& id : {top.ID, std::string("no-such-folder")}) {
    auto refused = Folders().GetTree(id, carl);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().IsForbidden()) << refused.error().message;
  }

  struct Case {
    const char* name;
    std::string parent, user;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"viewer of the parent", top.ID, bob_, {"Lent", "Open", "Own"}},
      {"owner of the parent", top.ID, ann_, {"Closed", "Lent", "Open", "Own"}},
      {"no role on the parent: his own and shared only", closed.ID, bob_, {"Below"}},
      {"no role on the parent, a share below it", top.ID, carl, {"Open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = Folders().List(c.parent, c.user);
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> names;
    for (const model::Folder& f : *listed) names.push_back(f.Name);
    EXPECT_EQ(names, c.listed);
  }
}

// A chain deeper than a recursive walk should take on a thread's stack, and
// deeper than SQLite lets foreign-key cascades nest.
TEST_F(FolderServiceTest, DeepTreeIsWalkedWithoutRecursion) {
  std::string parent = MustCreate("d", ann_).ID;
  std::string root = parent;
  auto tx = Db().Begin();
  ASSERT_TRUE(tx);
  store::FolderRepo repo(*tx);
  std::string path = "/d";
  for (int i = 0; i < 2500; ++i) {
    path += "/d";
    auto f = repo.Create("d", path, ann_, parent, std::nullopt);
    ASSERT_TRUE(f) << f.error().message;
    parent = f->ID;
  }
  ASSERT_TRUE(tx->Commit());
  auto tree = Folders().GetTree(root, ann_);
  ASSERT_TRUE(tree) << tree.error().message;
  int depth = 0;
  for (const model::FolderTree* node = &*tree; !node->Children.empty(); node = &node->Children[0]) ++depth;
  EXPECT_EQ(depth, 2500);
  auto deleted = Folders().Delete(root, {ann_});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders"), 0);
  // Unwind the chain by hand: the nested vectors would otherwise be freed
  // recursively, one frame per level, by the test itself.
  std::vector<model::FolderTree> chain;
  chain.push_back(std::move(*tree));
  while (!chain.back().Children.empty()) {
    model::FolderTree next = std::move(chain.back().Children[0]);
    chain.back().Children.clear();
    chain.push_back(std::move(next));
  }
}

TEST_F(FolderServiceTest, SpaceRules) {
  auto personal = Folders().CreateSpace("Ann", ann_, model::SpaceType::Personal, true);
  auto team = Folders().CreateSpace("Team", ann_, model::SpaceType::Department, false);
  ASSERT_TRUE(personal && team);
  EXPECT_FALSE(Folders().CreateSpace("Odd", ann_, std::nullopt, false));
  EXPECT_FALSE(Folders().CreateSpace("a:b", ann_, model::SpaceType::Project, false));

  auto refused = Folders().DeleteSpace(personal->ID, {ann_});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot delete personal space");
  auto stranger = Folders().DeleteSpace(team->ID, {bob_});
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().IsForbidden());
  auto notOwner = Folders().UpdateSpace(team->ID, "X", model::SpaceType::Project, false, bob_);
  ASSERT_FALSE(notOwner);
  EXPECT_TRUE(notOwner.error().IsForbidden());

  auto renamed = Folders().UpdateSpace(team->ID, "Renamed", model::SpaceType::Project, true, ann_);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->Name, "Renamed");
  EXPECT_EQ(renamed->Path, "/Team");
  EXPECT_EQ(renamed->SpaceType, model::SpaceType::Project);
  EXPECT_TRUE(renamed->Restricted);

  ASSERT_TRUE(Folders().DeleteSpace(team->ID, {ann_}));
  EXPECT_EQ(PathOf(team->ID), "<gone>");
}

}  // namespace
}  // namespace fernlow::folder::testing
