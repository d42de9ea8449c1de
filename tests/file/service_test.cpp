// The file service against a real database and a real local blob store in
// temporary directories: which names a rename accepts, the path it gives,
// what it keeps and what it clears, and the version history with and
// without it switched on.
#include "file/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "file/file_fixture.h"
#include "paths/file_paths.h"

namespace fernlow::file {
namespace {

using FileServiceTest = testing::FileTest;

// ---- rename ----

TEST_F(FileServiceTest, RenameNameRules) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"b.txt", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/b", false},
      {"b/", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control character
      {"\xff", false},       // not UTF-8
      {"a\xc3", false},      // a cut-off sequence
      {".DS_Store", false},
      {"Thumbs.db", false},
      {"desktop.INI", false},
      {"._b", false},
      // Close to a refused name, and fine.
      {"...", true},
      {"..b", true},
      {"b..", true},
      {".hidden", true},
      {"thumbs.db.txt", true},
      {"name with  spaces ", true},
      {"caf\xc3\xa9 \xe2\x82\xac.txt", true},
      {"a:b*c?\"<>|", true},  // only "/" and "\" separate directories
  };
  model::File file = Upload("/docs/a.txt", {"content"});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    auto before = files_->GetFile(file.ID);
    ASSERT_TRUE(before);
    auto renamed = files_->RenameFile(file.ID, c.name, {owner_});
    auto after = files_->GetFile(file.ID);
    ASSERT_TRUE(after);
    if (c.accepted) {
      ASSERT_TRUE(renamed) << renamed.error().message;
      EXPECT_EQ(renamed->Name, c.name);
      EXPECT_EQ(renamed->Path, "/docs/" + c.name);
      EXPECT_EQ(after->Path, "/docs/" + c.name);
    } else {
      ASSERT_FALSE(renamed);
      EXPECT_TRUE(renamed.error().IsInvalid()) << renamed.error().message;
      EXPECT_EQ(after->Name, before->Name);
      EXPECT_EQ(after->Path, before->Path);
    }
  }
}

// The name is fine on its own but the path it makes is over the bound
// uploads keep to.
TEST_F(FileServiceTest, RenameKeepsThePathBound) {
  // "/" + dir + "/" + name: 10 bytes left for the name.
  std::string dir = "/" + std::string(paths::kMaxPathBytes - 12, 'd');
  model::File file = Upload(dir + "/a.txt", {"content"});
  auto atBound = files_->RenameFile(file.ID, "123456789.", {owner_});
  ASSERT_TRUE(atBound) << atBound.error().message;
  EXPECT_EQ(atBound->Path.size(), paths::kMaxPathBytes);
  auto longer = files_->RenameFile(file.ID, "123456789.x", {owner_});
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().IsInvalid());
  EXPECT_EQ(files_->GetFile(file.ID)->Name, "123456789.");
}

TEST_F(FileServiceTest, RenameStaysInTheFilesDirectory) {
  struct Case {
    std::string path, newName, newPath;
  };
  const Case cases[] = {
      {"/a.txt", "b.txt", "/b.txt"},
      {"/docs/a.txt", "b.txt", "/docs/b.txt"},
      {"/docs/sub/a.txt", "b", "/docs/sub/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    model::File file = Upload(c.path, {"first " + c.path, "second " + c.path});
    ASSERT_EQ(file.Version, 2);
    auto renamed = files_->RenameFile(file.ID, c.newName, {owner_});
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ(renamed->Name, c.newName);
    EXPECT_EQ(renamed->Path, c.newPath);
    // Nothing but the name and path changes.
    EXPECT_EQ(renamed->ID, file.ID);
    EXPECT_EQ(renamed->FolderID, file.FolderID);
    EXPECT_EQ(renamed->Version, 2);
    EXPECT_EQ(renamed->Hash, file.Hash);
    EXPECT_EQ(renamed->Size, file.Size);
    EXPECT_EQ(files_->ListVersions(file.ID)->size(), 1u);
    auto content = files_->GetContent(renamed->Hash)->ReadAll();
    ASSERT_TRUE(content);
    EXPECT_EQ(Drain(**content), "second " + c.path);
  }
}

// A new path is one "rename" in the folder's log, naming the old path; a
// rename to the name the file has changes no path and logs nothing.
TEST_F(FileServiceTest, RenameLogsTheNewPathOnce) {
  model::File file = Upload("/docs/a.txt", {"content"});
  const std::string renames = "SELECT COUNT(*) FROM sync_events WHERE action = 'rename'";
  ASSERT_TRUE(files_->RenameFile(file.ID, "b.txt", {owner_}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE action = 'rename' AND file_id = ? AND log_folder_id = ? AND "
                  "path = '/docs/b.txt' AND metadata = '{\"old_path\":\"/docs/a.txt\"}' AND user_id = ?",
                  file.ID, folder_, owner_),
            1);
  ASSERT_TRUE(files_->RenameFile(file.ID, "b.txt", {owner_}));
  EXPECT_EQ(Count(renames), 1);
}

// Folder hashes cover names: a rename clears the folder's and its
// ancestors'; a refused one leaves them.
TEST_F(FileServiceTest, RenameClearsTheFolderHashes) {
  model::File file = Upload("/a.txt", {"content"});
  ExecOk("UPDATE folders SET merkle_hash = 'x'");
  ASSERT_FALSE(files_->RenameFile(file.ID, "a/b", {owner_}));
  EXPECT_EQ(MerkleHash(folder_), "x");
  EXPECT_EQ(MerkleHash(parent_), "x");
  ASSERT_TRUE(files_->RenameFile(file.ID, "b.txt", {owner_}));
  EXPECT_EQ(MerkleHash(folder_), "");
  EXPECT_EQ(MerkleHash(parent_), "");
}

TEST_F(FileServiceTest, RenameFailuresAreNotInvalid) {
  model::File a = Upload("/a.txt", {"a"});
  Upload("/b.txt", {"b"});
  auto taken = files_->RenameFile(a.ID, "b.txt", {owner_});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().IsConstraint()) << taken.error().message;
  EXPECT_EQ(files_->GetFile(a.ID)->Path, "/a.txt");

  auto unknown = files_->RenameFile("no-such-id", "c.txt", {owner_});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().IsNotFound()) << unknown.error().message;
}

// ---- reading ----

TEST_F(FileServiceTest, GetAndListFiles) {
  std::string sub = InsertFolder(owner_, "/p/f/sub", folder_);
  Upload("/b.txt", {"b"});
  Upload("/docs/a.txt", {"a"});
  StringByteSource c("c");
  ASSERT_TRUE(sync_->CompleteUpload("/c.txt", sub, {owner_}, c));

  auto listed = files_->ListByFolder(folder_);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names;
  for (const model::File& f : *listed) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));  // by name; not the subfolder's
  EXPECT_TRUE(files_->ListByFolder(parent_)->empty());

  EXPECT_EQ(files_->GetFile(listed->front().ID)->Path, "/docs/a.txt");
  auto absent = files_->GetFile("no-such-id");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().IsNotFound());
}

TEST_F(FileServiceTest, GetContentReadsTheBlob) {
  model::File file = Upload("/a.txt", {"the content"});
  auto content = files_->GetContent(file.Hash);
  EXPECT_EQ(content->Size(), 11u);
  auto all = content->ReadAll();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(Drain(**all), "the content");
  auto part = content->ReadRange(4, 3);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(Drain(**part), "con");
  // A row names the content: its absence is the server's fault, at
  // whichever read finds it.
  auto absent = files_->GetContent(std::string(64, '0'));
  auto size = absent->Size();
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().IsInternal()) << size.error().message;
  auto none = absent->ReadAll();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsInternal()) << none.error().message;
  auto noPart = absent->ReadRange(0, 1);
  ASSERT_FALSE(noPart);
  EXPECT_TRUE(noPart.error().IsInternal()) << noPart.error().message;
}

// ---- versions ----

TEST_F(FileServiceTest, VersionsNewestFirstAndTheirContents) {
  model::File file = Upload("/a.txt", {"one", "two", "three"});
  ASSERT_EQ(file.Version, 3);
  Upload("/other.txt", {"other one", "other two"});

  auto versions = files_->ListVersions(file.ID);
  ASSERT_TRUE(versions) << versions.error().message;
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].Version, 2);
  EXPECT_EQ((*versions)[0].Hash, Sha256Hex("two"));
  EXPECT_EQ((*versions)[0].Size, 3);
  EXPECT_EQ((*versions)[0].UpdatedBy, owner_);
  EXPECT_EQ((*versions)[1].Version, 1);
  EXPECT_EQ((*versions)[1].Hash, Sha256Hex("one"));
  for (const model::FileVersion& v : *versions) EXPECT_EQ(v.FileID, file.ID);

  struct Case {
    int64_t version;
    std::string content;  // "" = not found
  };
  const Case cases[] = {{1, "one"}, {2, "two"}, {3, ""}, {0, ""}, {-1, ""}, {4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto got = files_->GetVersionContent(file.ID, c.version);
    if (c.content.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().IsNotFound()) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Version.Version, c.version);
    EXPECT_EQ(got->Version.FileID, file.ID);
    auto all = got->Content->ReadAll();
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(Drain(**all), c.content);
  }
  // A number is looked up for that file only.
  EXPECT_FALSE(files_->GetVersionContent("no-such-id", 1));
  EXPECT_TRUE(files_->ListVersions("no-such-id")->empty());
}

TEST_F(FileServiceTest, VersionWhoseBlobIsGone) {
  model::File file = Upload("/a.txt", {"old", "new"});
  ASSERT_TRUE(store_->Delete(Sha256Hex("old")));
  auto got = files_->GetVersionContent(file.ID, 1);
  ASSERT_TRUE(got) << got.error().message;  // the row is there
  auto size = got->Content->Size();
  auto all = got->Content->ReadAll();
  ASSERT_FALSE(size);
  ASSERT_FALSE(all);
  for (const Error& e : {size.error(), all.error()}) {
    EXPECT_NE(e.message.find("open version content: "), std::string::npos) << e.message;
    EXPECT_TRUE(e.IsInternal());
  }
}

}  // namespace
}  // namespace fernlow::file
