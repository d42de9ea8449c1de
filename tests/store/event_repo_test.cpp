// EventRepo: appending to the change log and reading it by cursor.
#include "store/event_repo.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace fernlow::store::testing {
namespace {

using model::EventAction;

class EventRepoTest : public StoreTest {
 protected:
  // Made per use: the database exists only from SetUp on.
  EventRepo Repo() { return EventRepo(Db()); }
};

TEST_F(EventRepoTest, CreateAssignsIdAndReturnsTheStoredRow) {
  std::string user = InsertUser("ann@example.com");
  std::string folder = InsertFolder(user, "/docs");
  std::string file = InsertFile(folder, user, "/a.txt");

  // The ID is filled in on purpose, to show that Create replaces it.
  model::SyncEvent e{.ID = "caller-id",
                     .FileID = file,
                     .FolderID = folder,
                     .UserID = user,
                     .Action = EventAction::Update,
                     .Path = "/a.txt",
                     .Metadata = ""};
  // Create writes the new ID into its argument as well as returning the stored row, so the event
  // passed in must be modifiable.
  auto stored = Repo().Create(e);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_NE(e.ID, "caller-id");
  EXPECT_EQ(e.ID.size(), 36u);
  EXPECT_EQ(stored->ID, e.ID);
  EXPECT_EQ(stored->FileID, file);
  EXPECT_EQ(stored->FolderID, folder);
  EXPECT_EQ(stored->UserID, user);
  EXPECT_EQ(stored->Action, EventAction::Update);
  EXPECT_EQ(stored->Path, "/a.txt");
  EXPECT_EQ(stored->Metadata, "");
  EXPECT_FALSE(stored->Timestamp.IsZero());
  // The event was given no timestamp; the database fills it in, and it is known only from the
  // returned row.
  EXPECT_EQ(stored->Timestamp.offsetSeconds, 0);  // column default: UTC
  // Empty texts are stored as texts, never as NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE id = ? AND metadata IS NOT NULL AND metadata = ''", e.ID), 1);

  // A folder event: no file reference, stored as NULL.
  model::SyncEvent folderEvent{
      .FolderID = folder, .UserID = user, .Action = EventAction::Rename, .Path = "", .Metadata = "{}"};
  auto stored2 = Repo().Create(folderEvent);
  ASSERT_TRUE(stored2) << stored2.error().message;
  EXPECT_FALSE(stored2->FileID.has_value());
  EXPECT_EQ(stored2->Metadata, "{}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE id = ? AND file_id IS NULL AND path = ''", folderEvent.ID),
            1);

  auto again = Repo().GetByID(e.ID);
  ASSERT_TRUE(again) << again.error().message;
  // Reading the event again must give the same time as Create did, so the returned row is what was
  // really stored.
  EXPECT_EQ(again->Timestamp, stored->Timestamp);
  auto missing = Repo().GetByID("no-such-event");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

// Each case breaks one reference and keeps the others valid, so the failure can come only from
// that one. PlacementsNameASecondFolderOrNoReference shows how a missing folder can be logged
// after all.
TEST_F(EventRepoTest, CreateRefusesUnknownReferences) {
  std::string user = InsertUser("ann@example.com");
  std::string folder = InsertFolder(user, "/docs");
  struct Case {
    const char* name;
    model::SyncEvent event;
    const char* constraint;
  };
  const Case cases[] = {
      {"unknown user", {.FolderID = folder, .UserID = "no-such-user", .Action = EventAction::Create}, "FOREIGN KEY"},
      {"unknown folder",
       {.FolderID = std::string("no-such-folder"), .UserID = user, .Action = EventAction::Create},
       "FOREIGN KEY"},
      {"unknown file",
       {.FileID = std::string("no-such-file"), .FolderID = folder, .UserID = user, .Action = EventAction::Create},
       "FOREIGN KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and Create writes an ID into its argument, so each one works on a copy.
    model::SyncEvent e = c.event;
    auto stored = Repo().Create(e);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(ConstraintFailed(stored.error(), c.constraint)) << stored.error().message;
  }
  // No refused event may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 0);
}

TEST_F(EventRepoTest, ListSinceFollowsTheCursorWithinTheListedFolders) {
  std::string user = InsertUser("ann@example.com");
  // Short names for the folders, whose real ids are known only once they are inserted.
  std::map<std::string, std::string> folder{{"A", InsertFolder(user, "/a")},
                                            {"B", InsertFolder(user, "/b")},
                                            {"C", InsertFolder(user, "/c")},
                                            {"D", InsertFolder(user, "/d")}};

  // Events in insertion order; their IDs are random, so neither ID order nor
  // (equal, then scrambled) timestamps can stand in for rowid order.
  const char* order[] = {"A", "B", "C", "A", "D", "B", "A"};
  std::vector<std::string> ev;
  for (int i = 0; i < 7; ++i) {
    model::SyncEvent e{
        .FolderID = folder[order[i]], .UserID = user, .Action = EventAction::Create, .Path = "/" + std::to_string(i)};
    ASSERT_TRUE(Repo().Create(e));
    // The times run backwards: event 0 gets January 9 and event 6 gets January 3. Sorting by
    // timestamp would therefore give the reverse of the expected order.
    ExecOk("UPDATE sync_events SET timestamp = ? WHERE id = ?", "2025-01-0" + std::to_string(9 - i) + " 00:00:00",
           e.ID);
    // The position in ev is the insertion order, which is what the numbers in the cases refer to.
    ev.push_back(e.ID);
  }
  // Folder D is deleted: its event stays in its log and matches it still.
  ExecOk("DELETE FROM folders WHERE id = ?", folder["D"]);
  // Only the row is gone. The id is still needed to ask for the events that the folder left
  // behind.
  std::string gone = folder["D"];

  struct Case {
    const char* name;
    std::string since;
    std::vector<std::string> folders;
    // Positions are used because the real IDs differ from run to run; they are turned into IDs
    // before comparing.
    std::vector<int> want;  // indexes into ev
  };
  // The events belong to A, B, C, A, D, B, A in that order. The cursor only sets where reading
  // starts, and its own folder need not be listed: after event 2, which is in C, folder A still
  // has 3 and 6. After event 1, the folders A, B and C give 2, 3, 5 and 6, as 4 is in D. An empty
  // cursor means from the start, but one that names no event gives nothing rather than everything.
  const Case cases[] = {
      {"no cursor: everything of A and B, oldest first", "", {folder["A"], folder["B"]}, {0, 1, 3, 5, 6}},
      {"folder list order does not matter", "", {folder["B"], folder["A"]}, {0, 1, 3, 5, 6}},
      {"cursor at the newest event", ev[6], {folder["A"], folder["B"], folder["C"]}, {}},
      {"cursor on another folder's event", ev[2], {folder["A"]}, {3, 6}},
      {"cursor in the middle", ev[1], {folder["A"], folder["B"], folder["C"]}, {2, 3, 5, 6}},
      {"cursor that names no event", "no-such-event", {folder["A"], folder["B"], folder["C"]}, {}},
      {"empty folder list", "", {}, {}},
      {"empty folder list with a cursor", ev[0], {}, {}},
      {"unknown folder", "", {"no-such-folder"}, {}},
      {"a deleted folder's events stay its own", "", {gone, folder["C"]}, {2, 4}},
      {"cursor on a deleted folder's event still counts", ev[4], {folder["A"], folder["B"]}, {5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Repo().ListSince(c.since, c.folders);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.ID);
    std::vector<std::string> want;
    for (int i : c.want) want.push_back(ev[i]);
    EXPECT_EQ(ids, want);
  }

  // Rows come back whole.
  auto one = Repo().ListSince(ev[5], {folder["A"]});
  ASSERT_TRUE(one) << one.error().message;
  // An ASSERT, because the lines below index the first element. Event 6 is the only one in A after
  // event 5.
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Path, "/6");
  EXPECT_EQ((*one)[0].FolderID, folder["A"]);
  // Event 6 was given day 9 - 6 = 3.
  EXPECT_EQ(FormatRfc3339((*one)[0].Timestamp), "2025-01-03T00:00:00Z");
}

TEST_F(EventRepoTest, ListSinceWithNoFoldersDoesNotTouchTheDatabase) {
  // A finished transaction refuses every statement; an empty folder list
  // must still give an empty answer.
  auto tx = Db().Begin();
  ASSERT_TRUE(tx) << tx.error().message;
  // Committing finishes the transaction, but the object lives on, so a repository can still be
  // built over it.
  ASSERT_TRUE(tx->Commit());
  EventRepo onDeadTx(*tx);
  auto got = onDeadTx.ListSince("whatever", {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(onDeadTx.ListSince("", {"f"}));  // a real query does fail there
}

TEST_F(EventRepoTest, ListSinceTakesManyFolders) {
  std::string user = InsertUser("ann@example.com");
  std::vector<std::string> folders;
  // Each folder in the list adds to the query, so a long list checks that it can still be built
  // and run.
  for (int i = 0; i < 300; ++i) folders.push_back(InsertFolder(user, "/f" + std::to_string(i)));
  std::vector<std::string> want;
  // The events go in by an order that is neither that of the folder list nor its reverse, so the
  // result can match only if it follows insertion.
  for (int i : {299, 0, 150}) {
    model::SyncEvent e{.FolderID = folders[i], .UserID = user, .Action = EventAction::Create};
    ASSERT_TRUE(Repo().Create(e));
    want.push_back(e.ID);
  }
  auto got = Repo().ListSince("", folders);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> ids;
  for (const auto& e : *got) ids.push_back(e.ID);
  EXPECT_EQ(ids, want);
}

// Pages: at most the limit, oldest first, and whether more follow; the
// next page starts from the last event of the one before.
TEST_F(EventRepoTest, ListPageCutsAtTheLimitAndTellsWhetherMoreFollow) {
  std::string user = InsertUser("ann@example.com");
  std::string folder = InsertFolder(user, "/a");
  std::vector<std::string> ev;
  for (int i = 0; i < 5; ++i) {
    model::SyncEvent e{.FolderID = folder, .UserID = user, .Action = EventAction::Create};
    ASSERT_TRUE(Repo().Create(e));
    ev.push_back(e.ID);
  }
  struct Case {
    const char* name;
    std::string since;
    // No value means no limit.
    std::optional<int64_t> limit;
    std::vector<int> want;
    bool more;
  };
  // After event 1 there are 2, 3 and 4: a limit of 2 gives 2 and 3, and 4 is still to come, so
  // more is true. After event 2 just 3 and 4 are left, which fill the page with nothing behind
  // them. A full page alone therefore does not mean that more follow.
  const Case cases[] = {
      {"no limit: everything", "", std::nullopt, {0, 1, 2, 3, 4}, false},
      {"first page", "", 2, {0, 1}, true},
      {"middle page", ev[1], 2, {2, 3}, true},
      {"last page, exactly full", ev[2], 2, {3, 4}, false},
      {"limit above what is left", ev[3], 10, {4}, false},
      {"after the newest", ev[4], 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = Repo().ListPage(c.since, {folder}, c.limit);
    // The page is used below only if the query succeeded.
    ASSERT_TRUE(page) << page.error().message;
    std::vector<std::string> ids, want;
    for (const auto& e : page->Events) ids.push_back(e.ID);
    for (int i : c.want) want.push_back(ev[i]);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(page->HasMore, c.more);
  }
}

// An event placed for a second folder is read by the followers of either,
// once; one written without the reference keeps its folder in the log all
// the same, and needs no living folder.
TEST_F(EventRepoTest, PlacementsNameASecondFolderOrNoReference) {
  std::string user = InsertUser("ann@example.com");
  std::string from = InsertFolder(user, "/from");
  std::string to = InsertFolder(user, "/to");
  model::SyncEvent moved{.FolderID = from, .UserID = user, .Action = EventAction::Move, .Path = "/to/x"};
  // The event keeps `from` as its own folder; `to` is only a second place where it can be found.
  ASSERT_TRUE(Repo().Create(moved, {.AlsoFolderID = to}));
  model::SyncEvent gone{.FolderID = std::string("no-such-folder"), .UserID = user, .Action = EventAction::Delete};
  // A plain Create with this folder id would fail the foreign key. Unreferenced leaves the
  // folder_id column NULL, so there is nothing for the key to check.
  auto stored = Repo().Create(gone, {.Unreferenced = true});
  ASSERT_TRUE(stored) << stored.error().message;
  // The column checked on the next line is NULL, so the folder named here cannot have been read
  // from it: the row must keep the id elsewhere too.
  EXPECT_EQ(stored->FolderID, "no-such-folder");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE id = ? AND folder_id IS NULL", gone.ID), 1);

  // Many at once keep their order.
  std::vector<model::SyncEvent> many{{.FolderID = std::string("no-such-folder"), .UserID = user, .Path = "/1"},
                                     {.FolderID = std::string("no-such-folder"), .UserID = user, .Path = "/2"}};
  // AppendAll writes the new IDs into the vector, and the expected lists below read them from
  // there.
  ASSERT_TRUE(Repo().AppendAll(many, {.Unreferenced = true}));

  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> want;
  };
  // The moved event matches both folders in the third case and must still come back once. In the
  // last case the single event comes before the two appended together, whose own order is kept.
  const Case cases[] = {
      {"the folder it was written for", {from}, {moved.ID}},
      {"its second folder", {to}, {moved.ID}},
      {"both: once", {to, from}, {moved.ID}},
      {"an unreferenced event's folder", {"no-such-folder"}, {gone.ID, many[0].ID, many[1].ID}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Repo().ListSince("", c.folders);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.want);
    // Read back, an event names the folder it was written for.
    for (const auto& e : *got) EXPECT_EQ(e.FolderID, e.ID == moved.ID ? from : "no-such-folder");
  }
}

}  // namespace
}  // namespace fernlow::store::testing
