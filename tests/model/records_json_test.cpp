/*
 * Pins the JSON text of the model records: key order, which unset fields come out as null and
 * which leave no key, and how timestamps and markup characters are written. Tests fill records by
 * hand, turn them into a value with ToJson and into text with WriteJson, then mostly compare whole
 * strings, so a moved or renamed key fails. Small builders return fresh samples for a test to
 * alter, and two fixed timestamps feed the dates. For folder trees and lists, the expected text is
 * pieced together from that of single records, so both routes have to agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "model/audit.h"
#include "model/enums.h"
#include "model/event.h"
#include "model/file.h"
#include "model/folder.h"
#include "model/group.h"
#include "model/json_list.h"
#include "model/share.h"
#include "model/trash.h"
#include "model/user.h"

namespace fernlow::model {
namespace {

// As a column default stores it: UTC, no fraction.
const Timestamp kDefaulted = ParseDbTime("2025-01-31 08:15:00");
// As the server binds it: local offset, fraction.
const Timestamp kLocal = ParseDbTime("2025-03-01 14:03:07.5+02:00");

// Leaves the parent, space, restricted and Merkle fields at their defaults, which the omission
// test relies on. The two timestamps differ, so swapped dates would show.
Folder PlainFolder() {
  Folder f;
  f.ID = "f1";
  f.Name = "docs";
  f.Path = "/docs";
  f.OwnerID = "u1";
  f.CreatedAt = kDefaulted;
  f.UpdatedAt = kLocal;
  return f;
}

// Sets a value for each key the file record writes, so the expected text has no null.
File SampleFile() {
  File f;
  f.ID = "x1";
  f.Name = "a.txt";
  f.Path = "/a.txt";
  f.Hash = "h";
  f.Size = 12;
  f.Version = 2;
  f.OwnerID = "u1";
  f.FolderID = "f1";
  f.CreatedAt = kDefaulted;
  f.UpdatedAt = kDefaulted;
  return f;
}

// The name holds the three characters that the writer escapes; parent and type stay unset.
Group SampleGroup() {
  Group g;
  g.ID = "g1";
  g.Name = "Team <A&B>";
  g.Description = "";
  g.OwnerID = "u1";
  g.CreatedAt = kDefaulted;
  g.UpdatedAt = kDefaulted;
  return g;
}

// The fields are filled by position, so the order of declaration in User matters here. The stored
// time has no zone and is read as UTC, hence the Z in the text.
TEST(RecordsJsonTest, UserAndDefaultedTimestampInUtc) {
  User u{"u1", "a@example.com", "Ann", UserRole::Admin, true, kDefaulted};
  EXPECT_EQ(WriteJson(ToJson(u)), R"({"id":"u1","email":"a@example.com","name":"Ann","role":"admin","disabled":true,)"
                                  R"("created_at":"2025-01-31T08:15:00Z"})");
  // A default-made user must not start out as an admin.
  EXPECT_EQ(User{}.Role, UserRole::Member);
}

// Unset fields go two ways: parent_id stays as null, while space_id, space_type and merkle_hash
// leave no key at all. A false restricted is still written.
TEST(RecordsJsonTest, PlainFolderOmitsSpaceKeysButWritesNullParent) {
  EXPECT_EQ(WriteJson(ToJson(PlainFolder())),
            R"({"id":"f1","name":"docs","path":"/docs","owner_id":"u1","parent_id":null,)"
            R"("restricted":false,"created_at":"2025-01-31T08:15:00Z",)"
            R"("updated_at":"2025-03-01T14:03:07.5+02:00"})");
}

// The optional keys have fixed places: the space keys follow parent_id, and merkle_hash stands
// between restricted and created_at.
TEST(RecordsJsonTest, FolderInSpaceWritesEveryKey) {
  Folder f = PlainFolder();
  f.ParentID = "p1";
  f.SpaceID = "s1";
  f.SpaceType = SpaceType::Project;
  f.Restricted = true;
  f.MerkleHash = "m";
  EXPECT_EQ(WriteJson(ToJson(f)),
            R"({"id":"f1","name":"docs","path":"/docs","owner_id":"u1","parent_id":"p1","space_id":"s1",)"
            R"("space_type":"project","restricted":true,"merkle_hash":"m",)"
            R"("created_at":"2025-01-31T08:15:00Z","updated_at":"2025-03-01T14:03:07.5+02:00"})");
  // A present but empty space identifier is still written.
  f.SpaceID = "";
  EXPECT_NE(WriteJson(ToJson(f)).find(R"("space_id":"")"), std::string::npos);
}

TEST(RecordsJsonTest, FolderTreeLeafAndBranch) {
  // A folder with no children and no files gets neither key, so its tree text equals the plain
  // folder text.
  FolderTree leaf{PlainFolder(), {}, {}};
  EXPECT_EQ(WriteTreeJson(leaf), WriteJson(ToJson(PlainFolder())));

  // The braces copy leaf, so the child added to the second copy below changes neither leaf nor the
  // first copy.
  FolderTree root{PlainFolder(), {leaf, leaf}, {SampleFile()}};
  root.Folder.ID = "root";
  root.Children[1].Children.push_back(leaf);
  const std::string folderKeys = WriteJson(ToJson(PlainFolder()));
  // Cuts off the closing brace so that more keys can be appended to the same object.
  const std::string open = folderKeys.substr(0, folderKeys.size() - 1);
  const std::string rootKeys = WriteJson(ToJson(root.Folder));
  EXPECT_EQ(WriteTreeJson(root), rootKeys.substr(0, rootKeys.size() - 1) + R"(,"children":[)" + folderKeys + "," +
                                     open + R"(,"children":[)" + folderKeys + "]}" + R"(],"files":[)" +
                                     WriteJson(ToJson(SampleFile())) + "]}");
}

// A chain far deeper than a recursive writer should go on a thread's stack.
TEST(RecordsJsonTest, DeepFolderTreeIsWrittenWithoutRecursion) {
  constexpr int kDepth = 100000;
  FolderTree root{PlainFolder(), {}, {}};
  FolderTree* node = &root;
  for (int i = 0; i < kDepth; ++i) {
    node->Children.push_back(FolderTree{PlainFolder(), {}, {}});
    // The pointer stays valid because each Children vector gets a single push_back and is not
    // grown again.
    node = &node->Children[0];
  }
  std::string text = WriteTreeJson(root);
  size_t opened = 0;
  for (size_t at = text.find(R"("children":[)"); at != std::string::npos; at = text.find(R"("children":[)", at + 1)) {
    ++opened;
  }
  // There are kDepth + 1 folders, but the deepest has no child and so opens no array.
  EXPECT_EQ(opened, static_cast<size_t>(kDepth));
  EXPECT_TRUE(text.ends_with("}]}"));
  // Freed level by level: the nested vectors would otherwise go recursively.
  std::vector<FolderTree> chain;
  chain.push_back(std::move(root));
  while (!chain.back().Children.empty()) {
    // The child must be moved out before clear destroys the element it sits in. At the end each
    // folder in chain has no children, so destroying chain does not nest.
    FolderTree next = std::move(chain.back().Children[0]);
    chain.back().Children.clear();
    chain.push_back(std::move(next));
  }
}

TEST(RecordsJsonTest, FileAndVersion) {
  EXPECT_EQ(WriteJson(ToJson(SampleFile())),
            R"({"id":"x1","name":"a.txt","path":"/a.txt","hash":"h","size":12,"version":2,)"
            R"("owner_id":"u1","folder_id":"f1","created_at":"2025-01-31T08:15:00Z",)"
            R"("updated_at":"2025-01-31T08:15:00Z"})");
  // A size of 0 is written as a number, not dropped as empty.
  FileVersion v{"v1", "x1", 1, "h0", 0, "u2", kLocal};
  EXPECT_EQ(WriteJson(ToJson(v)), R"({"id":"v1","file_id":"x1","version":1,"hash":"h0","size":0,"updated_by":"u2",)"
                                  R"("created_at":"2025-03-01T14:03:07.5+02:00"})");
}

// user_id and group_id are both written, the unused one as null, while user_email and group_name
// appear only when set, after created_at.
TEST(RecordsJsonTest, GroupShareAndListedShare) {
  Share s;
  s.ID = "s1";
  s.FolderID = "f1";
  s.GroupID = "g1";
  s.Role = Role::Editor;
  s.CreatedBy = "u1";
  s.CreatedAt = kDefaulted;
  // As read by ID: no join columns.
  EXPECT_EQ(WriteJson(ToJson(s)), R"({"id":"s1","folder_id":"f1","user_id":null,"group_id":"g1","role":"editor",)"
                                  R"("created_by":"u1","created_at":"2025-01-31T08:15:00Z"})");
  // As listed: the join fills what it found.
  s.GroupName = "Team";
  EXPECT_EQ(WriteJson(ToJson(s)), R"({"id":"s1","folder_id":"f1","user_id":null,"group_id":"g1","role":"editor",)"
                                  R"("created_by":"u1","created_at":"2025-01-31T08:15:00Z","group_name":"Team"})");
  Share u;
  u.ID = "s2";
  u.FolderID = "f1";
  u.UserID = "u2";
  u.Role = Role::Viewer;
  u.CreatedBy = "u1";
  u.CreatedAt = kDefaulted;
  u.UserEmail = "b@example.com";
  EXPECT_EQ(WriteJson(ToJson(u)),
            R"({"id":"s2","folder_id":"f1","user_id":"u2","group_id":null,"role":"viewer",)"
            R"("created_by":"u1","created_at":"2025-01-31T08:15:00Z","user_email":"b@example.com"})");
}

TEST(RecordsJsonTest, OrdinaryAndSystemGroups) {
  Group g = SampleGroup();
  EXPECT_EQ(WriteJson(ToJson(g)),
            R"({"id":"g1","name":"Team \u003cA\u0026B\u003e","description":"","owner_id":"u1",)"
            R"("parent_id":null,"created_at":"2025-01-31T08:15:00Z","updated_at":"2025-01-31T08:15:00Z"})");
  g.Type = GroupType::System;
  g.ParentID = "g0";
  EXPECT_EQ(WriteJson(ToJson(g)), R"({"id":"g1","name":"Team \u003cA\u0026B\u003e","description":"","owner_id":"u1",)"
                                  R"("parent_id":"g0","type":"system","created_at":"2025-01-31T08:15:00Z",)"
                                  R"("updated_at":"2025-01-31T08:15:00Z"})");
}

// An empty member list is written as null, not as [].
TEST(RecordsJsonTest, GroupWithAndWithoutMembers) {
  GroupWithMembers empty{SampleGroup(), {}};
  const std::string groupKeys = WriteJson(ToJson(SampleGroup()));
  EXPECT_EQ(WriteJson(ToJson(empty)), groupKeys.substr(0, groupKeys.size() - 1) + R"(,"members":null})");

  GroupMemberInfo m{"u2", "b@example.com", "Bo", GroupRole::Admin, kLocal};
  EXPECT_EQ(WriteJson(ToJson(m)), R"({"user_id":"u2","email":"b@example.com","name":"Bo","role":"admin",)"
                                  R"("joined_at":"2025-03-01T14:03:07.5+02:00"})");
  GroupWithMembers full{SampleGroup(), {m}};
  EXPECT_EQ(WriteJson(ToJson(full)),
            groupKeys.substr(0, groupKeys.size() - 1) + R"(,"members":[)" + WriteJson(ToJson(m)) + "]}");
}

TEST(RecordsJsonTest, EventTrashAndAudit) {
  SyncEvent e{"e1", std::nullopt, "f1", "u1", EventAction::Delete, "/a.txt", "", kDefaulted};
  EXPECT_EQ(WriteJson(ToJson(e)), R"({"id":"e1","file_id":null,"folder_id":"f1","user_id":"u1","action":"delete",)"
                                  R"("path":"/a.txt","metadata":"","timestamp":"2025-01-31T08:15:00Z"})");

  // 30 * 86400 is 2592000 seconds, so 1 March becomes 31 March with the same time, fraction and
  // offset. The metadata is a text that happens to hold JSON, so its quotes are escaped and it is
  // not nested as an object.
  TrashItem t{
      "t1", TrashType::File, "x1", "a.txt", "/a.txt", "u1", kLocal, kLocal.PlusSeconds(30 * 86400), R"({"hash":"h"})"};
  EXPECT_EQ(WriteJson(ToJson(t)),
            R"({"id":"t1","original_type":"file","original_id":"x1","name":"a.txt","path":"/a.txt",)"
            R"("deleted_by":"u1","deleted_at":"2025-03-01T14:03:07.5+02:00",)"
            R"("expires_at":"2025-03-31T14:03:07.5+02:00","metadata":"{\"hash\":\"h\"}"})");

  AuditLog a{"a1", "u1", AuditAction::Login, "session", "login via email: a@example.com", "10.0.0.1", kDefaulted};
  EXPECT_EQ(WriteJson(ToJson(a)),
            R"({"id":"a1","user_id":"u1","action":"login","resource":"session",)"
            R"("detail":"login via email: a@example.com","ip":"10.0.0.1","timestamp":"2025-01-31T08:15:00Z"})");
}

// A timestamp that was never set is written as the first instant of year 1, and an empty list as
// null.
TEST(RecordsJsonTest, ZeroTimestampAndLists) {
  File f;
  EXPECT_NE(WriteJson(ToJson(f)).find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(WriteJson(ToJsonList(std::vector<File>{})), "null");
  EXPECT_EQ(WriteJson(ToJsonList(std::vector<File>{SampleFile(), SampleFile()})),
            "[" + WriteJson(ToJson(SampleFile())) + "," + WriteJson(ToJson(SampleFile())) + "]");
}

}  // namespace
}  // namespace fernlow::model

namespace fernlow::model {
namespace {

// A listing written a record at a time is the very text of its value tree.
TEST(RecordsJsonTest, ListTextIsTheTextOfTheListValue) {
  File other = SampleFile();
  other.ID = "x2";
  other.Name = "b \"quoted\".txt";
  // No file, one file and two files cover the null text, the brackets without a comma, and the
  // comma between records. The quoted name makes both routes escape.
  for (const std::vector<File>& files : {std::vector<File>{}, {SampleFile()}, {SampleFile(), other}}) {
    EXPECT_EQ(WriteJsonList(files), WriteJson(ToJsonList(files)));
  }
}

}  // namespace
}  // namespace fernlow::model
