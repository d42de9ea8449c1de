// The sync service against a real database and a real local blob store in
// temporary directories: upload identifiers, the upload answers with their
// rows, events and broadcasts, completion, deletion into the trash, and when
// blobs are kept or removed.
#include "sync/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "paths/file_paths.h"
#include "sync/sync_fixture.h"

namespace fernlow::sync {
namespace {

// ---- upload identifiers ----

TEST(UploadIDTest, SplitsAtTheFirstTwoColons) {
  // The time in a conflict name brings two more colons. Only the first two separate, so the kind
  // is "conflict", the folder "f1", and all that follows, 14:07:09 included, is the path.
  std::string id = MakeUploadId("conflict", "f1", "/d/a (conflict - A - 2024-03-05 14:07:09).txt");
  EXPECT_EQ(id, "conflict:f1:/d/a (conflict - A - 2024-03-05 14:07:09).txt");
  auto parsed = ParseUploadId(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Kind, "conflict");
  EXPECT_EQ(parsed->FolderID, "f1");
  EXPECT_EQ(parsed->Path, "/d/a (conflict - A - 2024-03-05 14:07:09).txt");
  // One colon is too few and gives no value. Two are enough even with nothing around them: "::"
  // parses to an empty path, so a caller cannot take a parsed ID to mean a usable path.
  EXPECT_FALSE(ParseUploadId("upload:f1"));
  EXPECT_FALSE(ParseUploadId("nothing"));
  auto empty = ParseUploadId("::");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Path, "");
}

// ---- the service ----

// Keeps what would have gone to other users' connections.
class RecordingNotifier : public ChangeNotifier {
 public:
  // Owns its strings: the notifier is handed views, which need not outlive the call, while the
  // tests look at them afterwards.
  struct Sent {
    model::SyncEvent event;
    std::string folderID;
    std::string actorDevice;
  };
  void BroadcastFileChange(const model::SyncEvent& event, std::string_view folderID,
                           std::string_view actorDevice) override {
    sent.push_back({event, std::string(folderID), std::string(actorDevice)});
  }
  std::vector<Sent> sent;
};

// One sync_events row as stored. The file ID is optional because a deletion is logged without one.
struct EventRow {
  std::optional<std::string> fileID;
  std::string folderID;
  std::string userID;
  std::string action;
  std::string path;
  std::string metadata;
};

// Alice owns Projects and Alpha below it, Carol may edit Alpha through a share, and Bob has a
// folder of his own and no share here. That gives the tests an owner, an editor and an outsider.
class SyncServiceTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    ExecOk("INSERT INTO users (id, email, name) VALUES (?, ?, ?)", alice_, "alice@example.com", "Alice");
    ExecOk("INSERT INTO users (id, email, name) VALUES (?, ?, ?)", bob_, "bob@example.com", "Bob");
    // Carol's empty name is deliberate test data: conflict copies of hers must fall back to her
    // e-mail address.
    ExecOk("INSERT INTO users (id, email, name) VALUES (?, ?, ?)", carol_, "carol@example.com", "");
    projects_ = InsertFolder(alice_, "/Projects");
    alpha_ = InsertFolder(alice_, "/Projects/Alpha", projects_);
    bobs_ = InsertFolder(bob_, "/Bob");
    InsertUserShare(alpha_, carol_, "editor", alice_);
    service_ = NewService({.notifier = &notifier_});
  }

  // Stores content and returns its hash.
  std::string Put(const std::string& content) {
    // Goes to the store directly, so the blob exists with no file row, event or broadcast behind
    // it.
    StringByteSource src(content);
    auto r = store_->Put(src);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->hash : std::string();
  }
  bool BlobExists(const std::string& hash) { return store_->Exists(hash).value_or(false); }

  // A file created through an upload, so that its blob is really stored.
  model::File Upload(const std::string& path, const std::string& content, const std::string& folder,
                     const std::string& user) {
    // Besides the blob and the row, each call logs an event and broadcasts it. Tests that count
    // either take the number afterwards or clear the notifier first.
    StringByteSource src(content);
    auto f = service_->CompleteUpload(path, folder, {user}, src);
    EXPECT_TRUE(f) << f.error().message;
    return f.value_or(model::File{});
  }

  std::vector<EventRow> Events() {
    // Ordered by rowid, the order of insertion, so back() is the latest event even when several
    // fall within one second.
    auto rows =
        Db().QueryAll("SELECT file_id, folder_id, user_id, action, path, metadata FROM sync_events ORDER BY rowid",
                      [](const store::Row& r) {
                        return EventRow{r.OptText(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)};
                      });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<EventRow>{});
  }
  std::vector<model::FileVersion> Versions(const std::string& fileID) {
    return store::FileVersionRepo(Db()).ListByFileID(fileID).value_or(std::vector<model::FileVersion>{});
  }
  int64_t FileCount() { return Count("SELECT COUNT(*) FROM files"); }
  // Plants a marker in place of a real hash, so that a test can tell a hash that was cleared from
  // one that was never computed.
  void SetMerkle(const std::string& folder, const std::string& hash) {
    ExecOk("UPDATE folders SET merkle_hash = ? WHERE id = ?", hash, folder);
  }
  std::string MerkleOf(const std::string& folder) {
    // "?" stands for a failed read, apart from "" for a cleared hash.
    return Db().QueryText("SELECT merkle_hash FROM folders WHERE id = ?", folder).value_or("?");
  }
  // For inits that should succeed. A failure is recorded and an empty answer returned, so the test
  // goes on; tests of refusals call InitUpload themselves to see the error.
  UploadInit Init(const std::string& user, UploadInitRequest req) {
    auto r = service_->InitUpload({user}, req);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(UploadInit{});
  }

  // Declared before service_, which holds a pointer to it: members are destroyed in reverse order,
  // so the notifier outlives the service.
  RecordingNotifier notifier_;
  std::unique_ptr<Service> service_;

  std::string alice_ = "a1a1a1a1-0000-4000-8000-000000000001";
  std::string bob_ = "b2b2b2b2-0000-4000-8000-000000000002";
  std::string carol_ = "c3c3c3c3-0000-4000-8000-000000000003";
  std::string projects_, alpha_, bobs_;
};

TEST_F(SyncServiceTest, NormalisesPathsAgainstTheFolderPath) {
  std::string trailing = InsertFolder(alice_, "/Trail/");
  struct Case {
    std::string folder;
    const char* path;
    const char* expected;
  };
  // The folder's path is taken off only where it is followed by a "/" and more.
  // "/Projects/AlphaX/a.txt" merely shares the letters, "/Projects/Alpha" has nothing after it,
  // and "Projects/Alpha/a.txt" lacks the leading slash, so it gains one and is otherwise kept. A
  // folder path that itself ends in "/" works the same, and an unknown folder leaves just the
  // slash to be added.
  const Case cases[] = {
      {alpha_, "/Projects/Alpha/docs/a.txt", "/docs/a.txt"},
      {alpha_, "docs/a.txt", "/docs/a.txt"},
      {alpha_, "/docs/a.txt", "/docs/a.txt"},
      {alpha_, "/Projects/AlphaX/a.txt", "/Projects/AlphaX/a.txt"},
      {alpha_, "/Projects/Alpha", "/Projects/Alpha"},
      {alpha_, "Projects/Alpha/a.txt", "/Projects/Alpha/a.txt"},
      {trailing, "/Trail/a.txt", "/a.txt"},
      {"no-such-folder", "a.txt", "/a.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(service_->NormalizeFilePathForFolder(c.path, c.folder), c.expected) << c.path;
}

TEST_F(SyncServiceTest, NewContentIsAskedForWithAnUploadID) {
  auto small =
      Init(alice_, {.Path = "/Projects/Alpha/docs/a.txt", .FolderID = alpha_, .Hash = Sha256Hex("x"), .Size = 1});
  EXPECT_EQ(small.Response.Status, "upload");
  // The ID carries the path relative to the folder, not the one sent, so completion can use it
  // without knowing the folder's path.
  EXPECT_EQ(small.Response.UploadID, "upload:" + alpha_ + ":/docs/a.txt");
  EXPECT_EQ(small.Response.ChunkSize, 0);
  EXPECT_EQ(small.Response.TotalChunks, 0);
  EXPECT_FALSE(small.File);

  // Exactly the chunk size: one request; above it: chunked, as the manager settles it.
  auto exact = Init(alice_, {.Path = "/b.bin", .FolderID = alpha_, .Hash = Sha256Hex("b"), .Size = 5 * 1024 * 1024});
  // A chunk size of 0 tells the client to send everything in one request. The manager then holds
  // no state under this ID, as the next check shows.
  EXPECT_EQ(exact.Response.ChunkSize, 0);
  EXPECT_FALSE(chunks_->GetStatus(exact.Response.UploadID));

  auto big = Init(alice_, {.Path = "/c.bin", .FolderID = alpha_, .Hash = Sha256Hex("c"), .Size = 10 * 1024 * 1024});
  EXPECT_EQ(big.Response.Status, "upload");
  // No chunk size was asked for, so the default of 5 MiB applies: 10 MiB / 5,242,880 bytes gives 2
  // chunks.
  EXPECT_EQ(big.Response.ChunkSize, 5242880);
  EXPECT_EQ(big.Response.TotalChunks, 2);
  // The manager files its state under the very ID the client was given, with the user and the
  // normalised path needed to finish the upload later.
  auto state = chunks_->GetStatus("upload:" + alpha_ + ":/c.bin");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->UserID, alice_);
  EXPECT_EQ(state->Path, "/c.bin");
  EXPECT_FALSE(state->IsConflict);

  auto capped = Init(
      alice_,
      {.Path = "/d.bin", .FolderID = alpha_, .Hash = Sha256Hex("d"), .Size = 100LL << 20, .ChunkSize = 64LL << 20});
  // The 64 MiB asked for are cut to 20 MiB, 20,971,520 bytes, and 100 MiB / 20 MiB gives 5 chunks.
  // Clients must use the size in the answer, not the one they sent.
  EXPECT_EQ(capped.Response.ChunkSize, 20971520);
  EXPECT_EQ(capped.Response.TotalChunks, 5);

  // A tiny chunk size settles at 1 MiB; the declared hash is kept for
  // the check of the assembled content.
  auto floor =
      Init(alice_, {.Path = "/f.bin", .FolderID = alpha_, .Hash = Sha256Hex("f"), .Size = 3LL << 20, .ChunkSize = 1});
  // One byte was asked for. At the floor of 1 MiB the 3 MiB make 3 chunks.
  EXPECT_EQ(floor.Response.ChunkSize, 1 << 20);
  EXPECT_EQ(floor.Response.TotalChunks, 3);
  EXPECT_EQ(chunks_->GetStatus(floor.Response.UploadID)->DeclaredHash, Sha256Hex("f"));

  // More than 100,000 chunks is refused like any other init failure.
  auto tooMany = service_->InitUpload(
      {alice_}, {.Path = "/e.bin", .FolderID = alpha_, .Hash = Sha256Hex("e"), .Size = 100001LL << 20, .ChunkSize = 1});
  // The requested size of 1 is raised to 1 MiB first, so 100,001 MiB make 100,001 chunks, just one
  // over the limit.
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().message.starts_with("create chunked upload: ")) << tooMany.error().message;

  // An init that asks for content leaves the database alone, chunked or not. The row, its event
  // and the broadcast come with completion.
  EXPECT_EQ(FileCount(), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(notifier_.sent.empty());
}

// Refused inits write nothing: no row, no event, no chunked upload. Stored
// content is asked for with a large size, so a missed refusal would leave
// a chunked upload or (content present) a row behind.
TEST_F(SyncServiceTest, RefusedInitsWriteNothing) {
  // Fourteen bytes, the size the case below declares. Put makes no row, so the count of files at
  // the end must be exactly 0.
  const std::string stored = Put("already stored");
  struct Case {
    UploadInitRequest request;
    std::string error;
  } cases[] = {
      {{.Path = "/a/../b", .FolderID = alpha_, .Hash = Sha256Hex("x"), .Size = 10LL << 20},
       "path contains '..' traversal segment"},
      {{.Path = "/a\nb", .FolderID = alpha_, .Hash = Sha256Hex("x"), .Size = 10LL << 20},
       "path contains a control character"},
      {{.Path = "/b.bin", .FolderID = "", .Hash = Sha256Hex("x"), .Size = 10LL << 20}, "folder_id is required"},
      {{.Path = "/b.bin", .FolderID = "", .Hash = stored, .Size = 14}, "folder_id is required"},
      {{.Path = "/b.bin", .FolderID = alpha_, .Hash = Sha256Hex("x"), .Size = -1}, "invalid size -1"},
  };
  for (const auto& c : cases) {
    auto r = service_->InitUpload({alice_}, c.request);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    // All of these are the caller's mistakes, and the kind says so, which lets a caller tell them
    // from failures inside the service.
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << c.error;
    // A refusal returns no ID, so the test builds the one a chunked upload would have had and
    // checks that nothing was registered under it.
    EXPECT_FALSE(chunks_->GetStatus(MakeUploadId("upload", c.request.FolderID, c.request.Path))) << c.error;
  }
  EXPECT_EQ(FileCount(), 0);
  EXPECT_TRUE(Events().empty());
}

// Conflict copies of one file by one user never share a name, also within
// one second: the first free name is taken, numbered after the first. Each
// name is checked against the rule whatever second it fell into.
TEST_F(SyncServiceTest, ConflictCopiesTakeTheFirstFreeName) {
  Upload("/docs/a.txt", "mine", alpha_, alice_);
  // Content Alice can already read lets the inits below make their copies at once instead of
  // asking for an upload.
  const std::string copyContent = Upload("/docs/other.txt", "copy", alpha_, alice_).Hash;
  // Group 2 is the copy's number, present from the second copy on: "a (conflict - Alice -
  // 2024-03-05 14:07:09).txt" comes first, then the same with " (2)" before ".txt".
  const std::regex copyName(R"(a \(conflict - Alice - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)( \((\d+)\))?\.txt)");
  std::set<std::string> paths;
  std::map<std::string, int> perSecond;  // the timestamp part: copies seen
  // Checks one name and counts it. The ASSERT leaves only this lambda, so the loop below goes on
  // after a name that does not match.
  auto expectNext = [&](const std::string& path) {
    std::smatch m;
    const std::string name = paths::PathBase(path);
    ASSERT_TRUE(std::regex_match(name, m, copyName)) << name;
    EXPECT_TRUE(paths.insert(path).second) << "taken twice: " << path;
    // Everything up to the first ")", which ends the timestamp. Copies made in the same second
    // share this key whatever their number.
    const std::string stamp = name.substr(0, name.find(')'));
    const int copy = m[2].matched ? std::stoi(m[2].str()) : 1;
    // Three copies in one second must be numbered 1, 2, 3. If the clock moves on after the first,
    // they must be 1, then 1 and 2 for the new second, so the test does not depend on its timing.
    EXPECT_EQ(copy, ++perSecond[stamp]) << name;
  };
  for (int i = 0; i < 3; ++i) {
    // No base version is sent, so it is 0 against the file's version 1, and the file itself is
    // never changed: each round conflicts anew.
    auto r = Init(alice_, {.Path = "/docs/a.txt", .FolderID = alpha_, .Hash = copyContent, .Size = 4});
    EXPECT_EQ(r.Response.Status, "conflict");
    ASSERT_TRUE(r.File);
    expectNext(r.File->Path);
    EXPECT_EQ(r.File->Name, paths::PathBase(r.File->Path));
  }
  // Content still to come: the name fixed in the upload ID is free too.
  auto pending = Init(alice_, {.Path = "/docs/a.txt", .FolderID = alpha_, .Hash = Sha256Hex("new"), .Size = 3});
  EXPECT_EQ(pending.Response.Status, "conflict_upload");
  auto id = ParseUploadId(pending.Response.UploadID);
  ASSERT_TRUE(id);
  // No row holds this name yet, but it still has to avoid the three copies that do exist.
  expectNext(id->Path);
  // Two uploads and three copies. The pending fourth adds no row until its content arrives.
  EXPECT_EQ(FileCount(), 2 + 3);
}

TEST_F(SyncServiceTest, StoredReadableContentMakesTheFileWithoutUpload) {
  Upload("/orig.txt", "shared bytes", alpha_, alice_);
  std::string hash = Sha256Hex("shared bytes");
  // Markers go on the folder, its parent and an unrelated folder, to show how far the clearing
  // reaches.
  SetMerkle(alpha_, "stale");
  SetMerkle(projects_, "stale");
  SetMerkle(bobs_, "other");
  // Drops the first upload's broadcast, so that the one found below can only be the init's.
  notifier_.sent.clear();

  // Nothing exists at this path and Alice can read the content through /orig.txt, so the file is
  // made from the stored blob and no bytes are sent.
  auto r = Init(alice_, {.Path = "/Projects/Alpha/copy.txt", .FolderID = alpha_, .Hash = hash, .Size = 12});
  EXPECT_EQ(r.Response.Status, "exists");
  ASSERT_TRUE(r.File);
  EXPECT_EQ(r.Response.FileID, r.File->ID);
  EXPECT_EQ(r.File->Name, "copy.txt");
  EXPECT_EQ(r.File->Path, "/copy.txt");
  EXPECT_EQ(r.File->Version, 1);
  EXPECT_EQ(r.File->OwnerID, alice_);

  auto ev = Events();
  // The first event is the upload of /orig.txt, the second the init's.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].action, "create");
  EXPECT_EQ(ev[1].fileID, r.File->ID);
  EXPECT_EQ(ev[1].folderID, alpha_);
  EXPECT_EQ(ev[1].path, "/copy.txt");
  EXPECT_EQ(ev[1].metadata, "");
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].event.Action, model::EventAction::Create);
  EXPECT_EQ(notifier_.sent[0].folderID, alpha_);
  // The broadcast carries the event's ID, so receivers can refer to the logged event.
  EXPECT_FALSE(notifier_.sent[0].event.ID.empty());
  // The folder and its ancestors lose their cached hash; others keep theirs.
  EXPECT_EQ(MerkleOf(alpha_), "");
  EXPECT_EQ(MerkleOf(projects_), "");
  EXPECT_EQ(MerkleOf(bobs_), "other");
}

TEST_F(SyncServiceTest, SameVersionAnswers) {
  model::File f = Upload("/a.txt", "one", alpha_, alice_);
  std::string other = Upload("/other.txt", "two", alpha_, alice_).Hash;
  size_t eventsBefore = Events().size();

  // Same version, same hash: nothing written.
  auto same = Init(alice_, {.Path = "/a.txt", .FolderID = alpha_, .Hash = f.Hash, .Size = 3, .BaseVersion = 1});
  EXPECT_EQ(same.Response.Status, "exists");
  EXPECT_EQ(same.Response.FileID, f.ID);
  EXPECT_TRUE(Versions(f.ID).empty());
  EXPECT_EQ(Events().size(), eventsBefore);

  // Same version, other content already readable: a new version, no upload.
  auto updated = Init(alice_, {.Path = "/a.txt", .FolderID = alpha_, .Hash = other, .Size = 3, .BaseVersion = 1});
  EXPECT_EQ(updated.Response.Status, "exists");
  ASSERT_TRUE(updated.File);
  // Version 1 moves into file_versions with its old hash, and the row goes to version 2 under the
  // same file ID.
  EXPECT_EQ(updated.File->Version, 2);
  EXPECT_EQ(updated.File->Hash, other);
  auto v = Versions(f.ID);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Version, 1);
  EXPECT_EQ(v[0].Hash, f.Hash);
  EXPECT_EQ(v[0].UpdatedBy, alice_);
  auto ev = Events();
  ASSERT_EQ(ev.size(), eventsBefore + 1);
  EXPECT_EQ(ev.back().action, "update");
  EXPECT_TRUE(BlobExists(f.Hash));  // no clean-up on this path

  // Same version, content not stored: upload.
  auto fresh =
      Init(alice_, {.Path = "/a.txt", .FolderID = alpha_, .Hash = Sha256Hex("new"), .Size = 3, .BaseVersion = 2});
  EXPECT_EQ(fresh.Response.Status, "upload");
  EXPECT_EQ(fresh.Response.UploadID, "upload:" + alpha_ + ":/a.txt");
}

TEST_F(SyncServiceTest, StaleBaseVersionMakesAConflictCopy) {
  model::File f = Upload("/docs/a.txt", "mine", alpha_, alice_);
  Upload("/docs/c.txt", "c", alpha_, alice_);
  // Carol uploads this herself, which is what makes the hash readable to her in the init below.
  std::string theirs = Upload("/docs/b.txt", "theirs", alpha_, carol_).Hash;
  size_t eventsBefore = Events().size();
  notifier_.sent.clear();

  // Carol's copy is based on no version (0); her content is already readable to her.
  auto r = Init(carol_, {.Path = "/docs/a.txt", .FolderID = alpha_, .Hash = theirs, .Size = 6});
  // Base version 0 against the file's version 1: the original is left alone and her content
  // becomes a file of its own beside it.
  EXPECT_EQ(r.Response.Status, "conflict");
  ASSERT_TRUE(r.File);
  EXPECT_EQ(r.Response.FileID, r.File->ID);
  // Carol has no name: her e-mail address stands in.
  EXPECT_TRUE(r.File->Name.starts_with("a (conflict - carol@example.com - ")) << r.File->Name;
  EXPECT_TRUE(r.File->Name.ends_with(").txt")) << r.File->Name;
  EXPECT_EQ(r.File->Path, "/docs/" + r.File->Name);
  EXPECT_EQ(r.File->Hash, theirs);
  // A copy belongs to whoever caused the conflict, unlike a new version, which leaves the file's
  // owner as it was.
  EXPECT_EQ(r.File->OwnerID, carol_);
  EXPECT_EQ(r.File->Version, 1);
  auto ev = Events();
  ASSERT_EQ(ev.size(), eventsBefore + 1);
  EXPECT_EQ(ev.back().action, "conflict");
  EXPECT_EQ(ev.back().fileID, r.File->ID);
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].event.Action, model::EventAction::Conflict);
  // The original must come through untouched: same version, same hash and no snapshot in its
  // history.
  auto original = store::FileRepo(Db()).GetByID(f.ID);
  ASSERT_TRUE(original);
  EXPECT_EQ(original->Version, 1);
  EXPECT_EQ(original->Hash, f.Hash);
  EXPECT_TRUE(Versions(f.ID).empty());

  // Content identical to the file's, with a stale base version, still conflicts.
  model::File c = store::FileRepo(Db()).GetByPath("/docs/c.txt", alpha_).value_or(model::File{});
  auto identical =
      Init(alice_, {.Path = "/docs/c.txt", .FolderID = alpha_, .Hash = c.Hash, .Size = 1, .BaseVersion = 7});
  EXPECT_EQ(identical.Response.Status, "conflict");
  ASSERT_TRUE(identical.File);
  EXPECT_TRUE(identical.File->Name.starts_with("c (conflict - Alice - ")) << identical.File->Name;
}

TEST_F(SyncServiceTest, ConflictWithUnstoredContentAsksForOneRequest) {
  Upload("/a.txt", "mine", alpha_, alice_);
  size_t eventsBefore = Events().size();
  auto r =
      Init(alice_,
           {.Path = "/a.txt", .FolderID = alpha_, .Hash = Sha256Hex("unknown"), .Size = 50LL << 20, .BaseVersion = 3});
  EXPECT_EQ(r.Response.Status, "conflict_upload");
  EXPECT_FALSE(r.File);
  EXPECT_EQ(r.Response.ChunkSize, 0);
  auto id = ParseUploadId(r.Response.UploadID);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Kind, "conflict");
  EXPECT_EQ(id->FolderID, alpha_);
  // The ID already holds the copy's name, so the name is settled at init and the client need not
  // work it out.
  EXPECT_TRUE(id->Path.starts_with("/a (conflict - Alice - ")) << id->Path;
  EXPECT_FALSE(chunks_->GetStatus(r.Response.UploadID));
  EXPECT_EQ(FileCount(), 1);
  EXPECT_EQ(Events().size(), eventsBefore);

  // The copy's content then arrives in one request under that path.
  StringByteSource src("copy bytes");
  // Nothing exists at the copy's path, so completion simply creates a file there. No second check
  // against /a.txt takes place.
  auto copy = service_->CompleteUpload(id->Path, id->FolderID, {alice_}, src);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->Path, id->Path);
  // The copy lies directly in the folder, so its name is the path without the leading slash.
  EXPECT_EQ(copy->Name, id->Path.substr(1));
}

TEST_F(SyncServiceTest, UserNameFallsBackToIdPrefix) {
  std::string nameless = "d4d4d4d4-9999-4000-8000-000000000004";
  ExecOk("INSERT INTO users (id, email, name) VALUES (?, '', '')", nameless);
  // With neither name nor e-mail address, the first eight characters of the ID are used.
  EXPECT_EQ(service_->ResolveUserName(nameless), "d4d4d4d4");
  EXPECT_EQ(service_->ResolveUserName(alice_), "Alice");
  EXPECT_EQ(service_->ResolveUserName(carol_), "carol@example.com");
  // There is no such user, and the ID has fewer than eight characters, so it comes back whole.
  EXPECT_EQ(service_->ResolveUserName("short"), "short");
}

// Knowing a hash must not give its content: another user's hash is
// answered "upload" (or "conflict_upload"), and the bytes must come.
TEST_F(SyncServiceTest, AnotherUsersHashIsNotPresent) {
  std::string secret = Upload("/secret.txt", "alice's secret", alpha_, alice_).Hash;
  ASSERT_TRUE(BlobExists(secret));

  // The blob is in the store, but no file Bob can read has it. Answering "exists" would hand him
  // Alice's content for its hash alone.
  auto r = Init(bob_, {.Path = "/stolen.txt", .FolderID = bobs_, .Hash = secret, .Size = 14});
  EXPECT_EQ(r.Response.Status, "upload");
  EXPECT_FALSE(r.File);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE folder_id = ?", bobs_), 0);

  Upload("/mine.txt", "bob's", bobs_, bob_);
  // His own file is at version 1 and the base version is 0, so this takes the conflict branch,
  // which must apply the same rule about readable content.
  auto conflict = Init(bob_, {.Path = "/mine.txt", .FolderID = bobs_, .Hash = secret, .Size = 14});
  EXPECT_EQ(conflict.Response.Status, "conflict_upload");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files WHERE folder_id = ?", bobs_), 1);

  // Sending the bytes works and is stored once.
  StringByteSource src("alice's secret");
  auto f = service_->CompleteUpload("/stolen.txt", bobs_, {bob_}, src);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->Hash, secret);
  // Bob's bytes hash to the blob that is already there, so three uploads leave two blobs.
  EXPECT_EQ(fernlow::testing::ListFilesRecursive(store_->BasePath()).size(), 2u);  // secret + bob's
}

// Each use case that changes a file hands its broadcast the device the
// actor named, so that the hub can leave out just that device.
TEST_F(SyncServiceTest, BroadcastsCarryTheActorsDevice) {
  struct Case {
    std::string name;
    std::function<bool(const model::Actor&)> change;
  };
  // The order matters: the deletion removes what the upload made, so the second round with the
  // other device starts again without /d/up.txt.
  const Case cases[] = {
      {"upload",
       [&](const model::Actor& actor) {
         StringByteSource src("uploaded");
         return service_->CompleteUpload("/d/up.txt", alpha_, actor, src).has_value();
       }},
      {"inline",
       [&](const model::Actor& actor) {
         // Both path and content carry the device, so each round creates a new file. Repeating the
         // same content at the same path would change nothing and send no broadcast.
         return service_->StoreInline("/d/in-" + actor.DeviceID + ".txt", alpha_, actor, "in " + actor.DeviceID)
             .has_value();
       }},
      {"delete",
       [&](const model::Actor& actor) { return service_->DeleteFile("/d/up.txt", alpha_, actor).has_value(); }},
  };
  // The empty string is an actor that named no device. It must arrive empty, not replaced by
  // something else.
  for (const std::string device : {"laptop", ""}) {
    for (const auto& c : cases) {
      notifier_.sent.clear();
      ASSERT_TRUE(c.change({alice_, device})) << c.name;
      // Exactly one broadcast for each change, which also makes the index 0 below valid.
      ASSERT_EQ(notifier_.sent.size(), 1u) << c.name;
      EXPECT_EQ(notifier_.sent[0].event.UserID, alice_) << c.name;
      EXPECT_EQ(notifier_.sent[0].actorDevice, device) << c.name;
    }
  }
}

TEST_F(SyncServiceTest, CompleteUploadCreatesThenVersions) {
  StringByteSource first("version one");
  auto created = service_->CompleteUpload("/n/a.txt", alpha_, {alice_}, first);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->Path, "/n/a.txt");
  EXPECT_EQ(created->Name, "a.txt");
  EXPECT_EQ(created->Hash, Sha256Hex("version one"));
  // "version one" is 11 bytes, counted from the stream, since the caller declares no size.
  EXPECT_EQ(created->Size, 11);
  EXPECT_EQ(created->Version, 1);
  EXPECT_TRUE(BlobExists(created->Hash));

  // Carol (editor) replaces it: a snapshot of version 1 by her, then version 2.
  StringByteSource second("version two");
  auto updated = service_->CompleteUpload("/n/a.txt", alpha_, {carol_}, second);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->ID, created->ID);
  EXPECT_EQ(updated->Version, 2);
  // Replacing the content does not pass the file on: it stays Alice's although Carol wrote the new
  // version.
  EXPECT_EQ(updated->OwnerID, alice_);
  auto v = Versions(created->ID);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Version, 1);
  EXPECT_EQ(v[0].Hash, created->Hash);
  EXPECT_EQ(v[0].UpdatedBy, carol_);
  EXPECT_TRUE(BlobExists(created->Hash));  // the version row refers to it

  // The same content again still makes a version.
  StringByteSource third("version two");
  auto same = service_->CompleteUpload("/n/a.txt", alpha_, {carol_}, third);
  ASSERT_TRUE(same);
  // StoreInline leaves a file alone when its content is unchanged; CompleteUpload does not
  // compare, and each call counts as a version.
  EXPECT_EQ(same->Version, 3);
  // Snapshots of versions 1 and 2; version 3 is the file row itself.
  EXPECT_EQ(Versions(created->ID).size(), 2u);

  auto ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].action, "create");
  EXPECT_EQ(ev[1].action, "update");
  EXPECT_EQ(ev[1].userID, carol_);
  EXPECT_EQ(ev[2].action, "update");
  EXPECT_EQ(notifier_.sent.size(), 3u);
}

// A folder "/Projects/Alpha" may itself hold "Projects/Alpha/…": the path
// InitUpload announced is the one CompleteUpload writes, not a second
// normalisation of it.
TEST_F(SyncServiceTest, CompleteUploadWritesThePathInitAnnounced) {
  // Lies where a second normalisation would land: taking "/Projects/Alpha" off once more turns the
  // path below into "/x.txt" and would make this file's version 2.
  model::File top = Upload("/x.txt", "top", alpha_, alice_);
  auto r = Init(
      alice_,
      {.Path = "/Projects/Alpha/Projects/Alpha/x.txt", .FolderID = alpha_, .Hash = Sha256Hex("nested"), .Size = 6});
  ASSERT_EQ(r.Response.Status, "upload");
  auto id = ParseUploadId(r.Response.UploadID);
  ASSERT_TRUE(id);
  // The folder's path is taken off once, and the rest still starts with the same text.
  EXPECT_EQ(id->Path, "/Projects/Alpha/x.txt");

  StringByteSource src("nested");
  auto f = service_->CompleteUpload(id->Path, id->FolderID, {alice_}, src);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->Path, "/Projects/Alpha/x.txt");
  EXPECT_EQ(f->Version, 1);
  auto untouched = store::FileRepo(Db()).GetByID(top.ID);
  ASSERT_TRUE(untouched);
  // Still version 1, so the nested upload did not write over the file at the top.
  EXPECT_EQ(untouched->Version, 1);

  // A path without its leading "/" gets one.
  StringByteSource bare("bare");
  auto b = service_->CompleteUpload("y.txt", alpha_, {alice_}, bare);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Path, "/y.txt");
}

TEST_F(SyncServiceTest, CompleteUploadFromAStagedFile) {
  std::string content = fernlow::testing::RandomBytes(200000, 7);
  std::string path = dir_.File("spill");
  fernlow::testing::WriteFile(path, content);
  // A staged file brings its hash and size along. The test works both out from the same bytes it
  // wrote, as they must agree with the file.
  storage::StagedFile staged{path, Sha256Hex(content), static_cast<int64_t>(content.size())};

  auto f = service_->CompleteUpload("/big.bin", alpha_, {alice_}, staged);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->Hash, staged.hash);
  EXPECT_EQ(f->Size, 200000);
  auto blob = store_->Get(f->Hash);
  ASSERT_TRUE(blob);
  // Reads the blob back in full, so the store must hold the content itself and not just an entry
  // under the right hash.
  EXPECT_EQ(fernlow::testing::ReadAll(**blob).value_or(""), content);
  EXPECT_TRUE(fernlow::testing::Exists(path));  // still the caller's

  // The same rules as the stream form: a bad path stores nothing.
  auto bad = service_->CompleteUpload("/x/.DS_Store", alpha_, {alice_}, staged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "OS metadata file \".DS_Store\" is not allowed");
}

TEST_F(SyncServiceTest, CompleteUploadFailuresLeaveNoRow) {
  struct Refused {
    const char* path;
    std::string folder;
    const char* error;
  } refused[] = {
      {"/a/../b.txt", alpha_, "path contains '..' traversal segment"},
      {"/a\x01.txt", alpha_, "path contains a control character"},
      {"/b.txt", "", "folder_id is required"},
  };
  for (const auto& c : refused) {
    StringByteSource src("data");
    auto bad = service_->CompleteUpload(c.path, c.folder, {alice_}, src);
    ASSERT_FALSE(bad) << c.error;
    EXPECT_EQ(bad.error().message, c.error);
  }
  // The streams held good data, so an empty store shows that path and folder are checked before
  // any content is put.
  EXPECT_TRUE(fernlow::testing::ListFilesRecursive(store_->BasePath()).empty());

  // Delivers some bytes and then fails, like a connection lost halfway through an upload.
  fernlow::testing::BrokenSource broken("partial", "connection reset");
  auto r = service_->CompleteUpload("/b.txt", alpha_, {alice_}, broken);
  ASSERT_FALSE(r);
  // The prefix names the stage: the failure came while storing the content, before there was a row
  // to write.
  EXPECT_TRUE(r.error().message.starts_with("store file: ")) << r.error().message;
  EXPECT_EQ(FileCount(), 0);
  EXPECT_TRUE(Events().empty());
}

// Content stored for a row that could then not be written is removed again,
// unless something else refers to it.
TEST_F(SyncServiceTest, ContentOfAFailedRowWriteGoesThroughTheOrphanCleanup) {
  // Both files are made before the trigger exists. "shared" is the content that one of the failing
  // uploads will send again.
  model::File kept = Upload("/kept.txt", "shared", alpha_, alice_);
  model::File target = Upload("/target.txt", "before", alpha_, alice_);
  // Stops updates alone. The two cases with new files fail because their folder does not exist.
  ExecOk("CREATE TRIGGER refuse_updates BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
  struct Case {
    const char* what;
    std::string path, folder, content;
    // Whether the blob must still be there after the failure. It is true only for "shared", which
    // /kept.txt refers to: the clean-up has to look for other references and not just undo its own
    // put.
    bool blobStays;
    ErrorKind kind;
  } cases[] = {
      // A folder that is not there (gone meanwhile) is told apart from a failure.
      {"new file in a folder that does not exist", "/x.txt", "no-such-folder", "fresh bytes", false,
       ErrorKind::NotFound},
      {"update refused", "/target.txt", alpha_, "after", false, ErrorKind::Constraint},
      {"new file whose content another file has", "/y.txt", "no-such-folder", "shared", true, ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringByteSource src(c.content);
    auto r = service_->CompleteUpload(c.path, c.folder, {alice_}, src);
    ASSERT_FALSE(r);
    // A missing folder comes out as NotFound and the trigger's refusal as Constraint, so callers
    // can answer the two differently.
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(BlobExists(Sha256Hex(c.content)), c.blobStays);
  }
  EXPECT_TRUE(BlobExists(kept.Hash));
  // The refused update put "after" and then removed it. "before" must stay, as the row still names
  // it.
  EXPECT_TRUE(BlobExists(target.Hash));
  EXPECT_EQ(FileCount(), 2);
}

TEST_F(SyncServiceTest, DeleteFileGoesToTheTrash) {
  model::File f = Upload("/docs/a.txt", "v1", alpha_, alice_);
  Upload("/docs/a.txt", "v2", alpha_, alice_);
  model::File current = Upload("/docs/a.txt", "v3", alpha_, alice_);
  // The row holds v3 and the history v1 and v2, so the deletion has both a current blob and older
  // versions to look after.
  ASSERT_EQ(Versions(f.ID).size(), 2u);
  SetMerkle(alpha_, "cached");
  notifier_.sent.clear();

  // Carol deletes Alice's file through her editor share, naming it with the folder's path.
  ASSERT_TRUE(service_->DeleteFile("/Projects/Alpha/docs/a.txt", alpha_, {carol_}));

  EXPECT_EQ(FileCount(), 0);
  EXPECT_EQ(Versions(f.ID).size(), 2u);  // they stay with the trash entry
  EXPECT_TRUE(BlobExists(current.Hash));
  // The entry is listed under Alice, the owner, though Carol deleted the file. Who did it is kept
  // in the metadata, checked below.
  auto items = store::TrashRepo(Db()).ListByUser(alice_);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].OriginalID, f.ID);
  EXPECT_EQ((*items)[0].Path, "/docs/a.txt");
  EXPECT_NE((*items)[0].Metadata.find("\"deleted_by_user\":\"" + carol_ + "\""), std::string::npos);

  auto ev = Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().action, "delete");
  // The event cannot name the file, whose row is gone. Readers of the log have to go by folder and
  // path.
  EXPECT_FALSE(ev.back().fileID);
  EXPECT_EQ(ev.back().folderID, alpha_);
  EXPECT_EQ(ev.back().userID, carol_);
  EXPECT_EQ(ev.back().path, "/docs/a.txt");
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].event.Action, model::EventAction::Delete);
  EXPECT_FALSE(notifier_.sent[0].event.FileID);
  // Deleting changes the folder's content just as writing does, so the cached hash has to go too.
  EXPECT_EQ(MerkleOf(alpha_), "");
}

TEST_F(SyncServiceTest, DeleteOfAMissingFileSaysFileNotFound) {
  Upload("/a.txt", "x", alpha_, alice_);
  size_t eventsBefore = Events().size();
  auto st = service_->DeleteFile("/b.txt", alpha_, {alice_});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "file not found: sql: no rows in result set");
  // The kind survives the added "file not found: " text, so callers can test for it without
  // reading the message.
  EXPECT_TRUE(st.error().IsNotFound());
  EXPECT_EQ(FileCount(), 1);
  EXPECT_EQ(Events().size(), eventsBefore);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 0);
}

// A file is never gone without its trash entry: when the entry cannot be
// written, the deletion fails and the file stays as it was.
TEST_F(SyncServiceTest, FailedTrashEntryKeepsTheFile) {
  model::File f = Upload("/a.txt", "precious", alpha_, alice_);
  size_t eventsBefore = Events().size();
  // Lets the deletion get as far as its trash entry and fail there.
  ExecOk("CREATE TRIGGER refuse_trash BEFORE INSERT ON trash BEGIN SELECT RAISE(ABORT, 'trash refused'); END");
  auto st = service_->DeleteFile("/a.txt", alpha_, {alice_});
  ASSERT_FALSE(st);
  // The file is there, so the failure must not look like a missing file, which a client could take
  // as already deleted.
  EXPECT_FALSE(st.error().IsNotFound());
  EXPECT_EQ(FileCount(), 1);
  EXPECT_TRUE(BlobExists(f.Hash));
  EXPECT_EQ(Events().size(), eventsBefore);
}

// A deletion that fails at the row changes nothing: history and trash stay as they were.
TEST_F(SyncServiceTest, FailedRowDeletionChangesNothing) {
  model::File f = Upload("/a.txt", "v1", alpha_, alice_);
  Upload("/a.txt", "v2", alpha_, alice_);
  size_t eventsBefore = Events().size();
  // Refuses the removal of the row itself, the counterpart of the refused trash entry in the test
  // above.
  ExecOk("CREATE TRIGGER keep_files BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'kept'); END");

  auto st = service_->DeleteFile("/a.txt", alpha_, {alice_});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("delete file: ")) << st.error().message;
  // The row was found, and only its removal failed, so the message must not claim the file is
  // missing.
  EXPECT_EQ(st.error().message.find("file not found"), std::string::npos);
  EXPECT_TRUE(st.error().IsInternal());
  EXPECT_EQ(FileCount(), 1);
  EXPECT_EQ(Versions(f.ID).size(), 1u);
  // No entry is left for a file that still exists. Entry and removal stand or fall together,
  // whichever of the two fails.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trash"), 0);
  EXPECT_EQ(Events().size(), eventsBefore);
}

TEST_F(SyncServiceTest, FailedEventIsNotBroadcastButTheHashIsCleared) {
  model::File f = Upload("/a.txt", "x", alpha_, alice_);
  // A marker to be cleared; the next line drops the broadcast of the upload itself.
  SetMerkle(alpha_, "cached");
  notifier_.sent.clear();
  // An unknown user cannot be logged (foreign key): no event, no broadcast.
  service_->RecordEventAndBroadcast(f, alpha_, {"no-such-user"}, model::EventAction::Update);
  EXPECT_TRUE(notifier_.sent.empty());
  // Clearing does not depend on the event. A hash left in place would hide a changed file from
  // clients that compare folder hashes, while a cleared one is merely computed again.
  EXPECT_EQ(MerkleOf(alpha_), "");
}

// Every change is logged in its own transaction: when its event cannot be
// stored, the change fails and leaves rows, versions and trash as they
// were, and nothing is broadcast.
TEST_F(SyncServiceTest, AnEventThatCannotBeStoredFailsTheChange) {
  Upload("/kept.txt", "v1", alpha_, alice_);
  // The blob alone is not enough for the two init cases: the upload on the next line gives Alice a
  // file with this content, which makes the hash readable to her.
  const std::string stored = Put("already stored");
  Upload("/other.txt", "already stored", alpha_, alice_);
  struct Case {
    const char* name;
    std::function<bool()> change;  // true when it succeeded
  };
  // The list runs twice, first with the log refusing and then with it writable, so the order has
  // to work for the second run: /kept.txt goes from v1 to v2 to v3, then meets a conflict, and is
  // deleted last.
  const Case cases[] = {
      {"a new file uploaded",
       [&] {
         StringByteSource src("new");
         return service_->CompleteUpload("/new.txt", alpha_, {alice_}, src).has_value();
       }},
      {"a new version uploaded",
       [&] {
         StringByteSource src("v2");
         return service_->CompleteUpload("/kept.txt", alpha_, {alice_}, src).has_value();
       }},
      {"an inline creation", [&] { return service_->StoreInline("/inline.txt", alpha_, {alice_}, "x").has_value(); }},
      {"an inline update", [&] { return service_->StoreInline("/kept.txt", alpha_, {alice_}, "v3").has_value(); }},
      {"an init whose content is stored",
       [&] {
         return service_->InitUpload({alice_}, {.Path = "/init.txt", .FolderID = alpha_, .Hash = stored, .Size = 14})
             .has_value();
       }},
      {"a conflict copy at init",
       [&] {
         // Base version 0 never matches /kept.txt, which is at version 1 in the first run and 3 in
         // the second, so this is a conflict both times.
         return service_->InitUpload({alice_}, {.Path = "/kept.txt", .FolderID = alpha_, .Hash = stored, .Size = 14})
             .has_value();
       }},
      {"a deletion", [&] { return service_->DeleteFile("/kept.txt", alpha_, {alice_}).has_value(); }},
  };
  // One "path:version:hash" for each file, so a new row, a raised version and changed content all
  // show up in the snapshot.
  const std::string rows = "SELECT group_concat(path || ':' || version || ':' || hash) FROM files";
  auto snapshot = [&] {
    return Db().QueryText(rows).value_or("?") + "|" + std::to_string(Count("SELECT COUNT(*) FROM file_versions")) +
           "|" + std::to_string(Count("SELECT COUNT(*) FROM trash"));
  };
  // Comes after the uploads above, which need to log their own events.
  ExecOk("CREATE TRIGGER refuse_events BEFORE INSERT ON sync_events BEGIN SELECT RAISE(ABORT, 'log refused'); END");
  // Taken once for all cases: a change that slips through in one also shows in those after it, and
  // SCOPED_TRACE names the first.
  const std::string before = snapshot();
  const size_t eventsBefore = Events().size();
  notifier_.sent.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.change());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(Events().size(), eventsBefore);
    EXPECT_TRUE(notifier_.sent.empty());
  }
  // With the log writable again, each change goes through.
  ExecOk("DROP TRIGGER refuse_events");
  // The same calls now succeed, which shows that it was the refused event that failed them before,
  // and not a mistake in the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.change());
  }
  // Seven cases, seven events: each change logs exactly one, the conflict copy and the deletion
  // included.
  EXPECT_EQ(Events().size(), eventsBefore + std::size(cases));
}

TEST(UploadInitJsonTest, RequestKeysAndAnswerForm) {
  UploadInitRequest req;
  JsonFields f;
  // Binding ties the names to req's members, so it has to come before DecodeBody, which fills them
  // in, and req has to outlive f's use.
  BindUploadInitRequest(f, req);
  // "FOLDER_ID" is written in capitals on purpose: keys are matched without regard to case.
  ASSERT_TRUE(f.DecodeBody(R"({"path":"/a","FOLDER_ID":"f","hash":"h","size":10,"base_version":2,"chunk_size":3})"));
  EXPECT_EQ(req.Path, "/a");
  EXPECT_EQ(req.FolderID, "f");
  EXPECT_EQ(req.Hash, "h");
  EXPECT_EQ(req.Size, 10);
  EXPECT_EQ(req.BaseVersion, 2);
  EXPECT_EQ(req.ChunkSize, 3);

  // Members left empty or 0 are not written, so a client sees no chunk keys for an upload in one
  // request and no file ID where there is no file.
  EXPECT_EQ(WriteJson(ToJson(UploadInitResponse{.Status = "upload", .UploadID = "upload:f:/a"})),
            R"({"status":"upload","upload_id":"upload:f:/a"})");
  EXPECT_EQ(
      WriteJson(ToJson(UploadInitResponse{.Status = "upload", .UploadID = "u", .ChunkSize = 5, .TotalChunks = 2})),
      R"({"status":"upload","upload_id":"u","chunk_size":5,"total_chunks":2})");
}

}  // namespace
}  // namespace fernlow::sync
