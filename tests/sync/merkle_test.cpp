// The folder hash tree against a real database: the hash of a folder from
// its files and children, caching and invalidation up the tree, the tree and
// the diff.
#include "sync/merkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "store/store_fixture.h"

namespace fernlow::sync {
namespace {

using fernlow::store::testing::StoreTest;

// The hash expected of a folder with neither files nor children. As a literal it stays put if
// sha256Hex changes, unlike the expectations built through hashOf.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Four folders of Alice's and no files: each test adds the files it needs straight to the
// database, so the service learns of a change only through InvalidateFolder or a recomputation.
class MerkleTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = insertUser("alice@example.com");
    bob_ = insertUser("bob@example.com");
    // root ─ A ─ C
    //      └ B
    root_ = insertFolder(alice_, "/root");
    a_ = insertFolder(alice_, "/root/A", root_);
    b_ = insertFolder(alice_, "/root/B", root_);
    c_ = insertFolder(alice_, "/root/A/C", a_);
    merkle_ = std::make_unique<MerkleService>(db());
  }

  // Reads the column past the service, so a test sees what was really saved. A failed query gives
  // "?", which cannot be mistaken for the empty string of a cleared hash.
  std::string stored(const std::string& folder) {
    return db().queryText("SELECT merkle_hash FROM folders WHERE id = ?", folder).value_or("?");
  }
  // The expected hash, built apart from the service: entries sorted, joined by a newline with none
  // at the end, then hashed. {"f:r.txt:1", "d:A:2"} becomes "d:A:2", newline, "f:r.txt:1", so
  // callers may list entries in whatever order reads best.
  static std::string hashOf(std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) joined += (i ? "\n" : "") + entries[i];
    return sha256Hex(joined);
  }
  std::string compute(const std::string& folder) {
    auto h = merkle_->ComputeFolderHash(folder);
    EXPECT_TRUE(h) << h.error().message;
    return h.value_or("");
  }

  std::string alice_, bob_, root_, a_, b_, c_;
  std::unique_ptr<MerkleService> merkle_;
};

TEST_F(MerkleTest, FolderHashFromNamesAndContentHashesOnly) {
  EXPECT_EQ(compute(c_), kEmptyHash);

  std::string h = sha256Hex("content");
  insertFile(c_, alice_, "/a.txt", h, 7);
  // The entry holds the name from the path "/a.txt" without its slash, then the content hash. The
  // size 7 is not in it.
  EXPECT_EQ(compute(c_), sha256Hex("f:a.txt:" + h));

  // Same names and contents elsewhere: same hash, whatever the folders are called.
  std::string other = insertFolder(bob_, "/elsewhere");
  // Owner, directory and size (999 against 7) all differ here, yet the hash must match because
  // none of them enters the entry.
  insertFile(other, bob_, "/deep/a.txt", h, 999);
  EXPECT_EQ(compute(other), compute(c_));

  // Two files of one name at different paths: swapping contents changes nothing.
  std::string twins = insertFolder(alice_, "/twins");
  std::string x = sha256Hex("x"), y = sha256Hex("y");
  insertFile(twins, alice_, "/p/n.txt", x);
  std::string second = insertFile(twins, alice_, "/q/n.txt", y);
  std::string before = compute(twins);
  // The second file takes x and the first takes y. Both entries begin "f:n.txt:", so after sorting
  // the same two lines are hashed as before.
  execOk("UPDATE files SET hash = CASE id WHEN ? THEN ? ELSE ? END WHERE folder_id = ?", second, x, y, twins);
  EXPECT_EQ(compute(twins), before);
}

TEST_F(MerkleTest, TreeHashIsComputedBottomUpAndStored) {
  std::string f1 = sha256Hex("1"), f2 = sha256Hex("2"), f3 = sha256Hex("3");
  insertFile(root_, alice_, "/r.txt", f1);
  insertFile(c_, alice_, "/c.txt", f2);
  insertFile(b_, alice_, "/b.txt", f3);
  // A child folder of someone else, not shared with the owner, is no part of it.
  insertFolder(bob_, "/root/foreign", root_);

  auto root = merkle_->ComputeTreeHash(root_);
  ASSERT_TRUE(root) << root.error().message;
  // The expectations go from the leaf up, because each hash is part of its parent's entry: C's
  // goes into A's "d:C:" line and A's into the root's "d:A:" line.
  std::string hc = hashOf({"f:c.txt:" + f2});
  std::string ha = hashOf({"d:C:" + hc});
  std::string hb = hashOf({"f:b.txt:" + f3});
  EXPECT_EQ(*root, hashOf({"f:r.txt:" + f1, "d:A:" + ha, "d:B:" + hb}));
  EXPECT_EQ(stored(root_), *root);
  EXPECT_EQ(stored(a_), ha);
  EXPECT_EQ(stored(b_), hb);
  EXPECT_EQ(stored(c_), hc);

  // ComputeFolderHash takes a child's stored hash as it is.
  execOk("UPDATE folders SET merkle_hash = 'cached' WHERE id = ?", b_);
  // B's real hash is still hb. Had the call gone down into B, the root would come out as above and
  // not with "d:B:cached".
  EXPECT_EQ(compute(root_), hashOf({"f:r.txt:" + f1, "d:A:" + ha, "d:B:cached"}));
  // ComputeTreeHash recomputes whatever is stored.
  ASSERT_TRUE(merkle_->ComputeTreeHash(root_));
  EXPECT_EQ(stored(b_), hb);
}

TEST_F(MerkleTest, InvalidationClearsTheFolderAndItsAncestorsOnly) {
  // Hashes must be stored first: otherwise B and C would be empty anyway and the checks that they
  // keep theirs would fail.
  ASSERT_TRUE(merkle_->ComputeTreeHash(root_));
  ASSERT_TRUE(merkle_->InvalidateFolder(a_));
  EXPECT_EQ(stored(a_), "");
  EXPECT_EQ(stored(root_), "");
  EXPECT_NE(stored(b_), "");
  EXPECT_NE(stored(c_), "");  // descendants do not depend on the change

  auto missing = merkle_->InvalidateFolder("no-such-folder");
  EXPECT_FALSE(missing);
}

TEST_F(MerkleTest, TreeAndDiff) {
  insertFile(c_, alice_, "/c.txt", sha256Hex("c"));
  // No hash was asked of the service before this, yet B comes back below with the empty folder's
  // hash: building the tree fills in what is missing.
  auto tree = merkle_->GetMerkleTree(root_);
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_EQ(tree->Children.size(), 2u);
  EXPECT_EQ(tree->Children[0].FolderID, a_);
  EXPECT_EQ(tree->Children[0].Path, "/root/A");
  EXPECT_EQ(tree->Children[1].FolderID, b_);
  ASSERT_EQ(tree->Children[0].Children.size(), 1u);
  EXPECT_EQ(tree->Children[0].Children[0].FolderID, c_);
  EXPECT_EQ(tree->MerkleHash, stored(root_));
  // A folder without children is written with no key for them at all, not with an empty list.
  EXPECT_EQ(writeJson(toJson(tree->Children[1])),
            R"({"folder_id":")" + b_ + R"(","path":"/root/B","merkle_hash":")" + std::string(kEmptyHash) + "\"}");

  // Nothing known: every folder, in pre-order.
  auto all = merkle_->DiffMerkleTree(root_, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{root_, a_, c_, b_}));

  // What a client would remember from its last look: folder ID to hash. It is taken after the tree
  // was built, when the hashes are stored.
  std::map<std::string, std::string> seen = {
      {root_, stored(root_)}, {a_, stored(a_)}, {b_, stored(b_)}, {c_, stored(c_)}};
  auto none = merkle_->DiffMerkleTree(root_, seen);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A change in C, announced by invalidation, shows on its path up only.
  insertFile(c_, alice_, "/d.txt", sha256Hex("d"));
  // The row went in behind the service's back, so without this call C and its ancestors would keep
  // their old hashes and the diff would come back empty.
  ASSERT_TRUE(merkle_->InvalidateFolder(c_));
  auto changed = merkle_->DiffMerkleTree(root_, seen);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::vector<std::string>{root_, a_, c_}));
}

// A stored hash is trusted as it is, so the root keeps one that does not cover D, while D, which
// has none yet, gets its own. Code that adds a folder must invalidate the parent if the change is
// to show there.
TEST_F(MerkleTest, NewChildFolderDoesNotClearTheParent) {
  ASSERT_TRUE(merkle_->ComputeTreeHash(root_));
  std::string before = stored(root_);
  std::string d = insertFolder(alice_, "/root/D", root_);
  auto tree = merkle_->GetMerkleTree(root_);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->MerkleHash, before);
  ASSERT_EQ(tree->Children.size(), 3u);
  EXPECT_EQ(tree->Children[2].FolderID, d);
  EXPECT_EQ(tree->Children[2].MerkleHash, kEmptyHash);
}

TEST_F(MerkleTest, FilesOfFoldersInOrder) {
  insertFile(b_, alice_, "/z.txt");
  insertFile(b_, alice_, "/y.txt");
  insertFile(a_, alice_, "/x.txt");
  // Folders come in the order asked for, B before A. Within B the files are sorted, y before z,
  // though z was inserted first.
  auto files = merkle_->BuildFolderTreeForFiles({b_, a_});
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"y.txt", "z.txt", "x.txt"}));
}

TEST_F(MerkleTest, MissingFolderFails) {
  auto h = merkle_->ComputeFolderHash("no-such-folder");
  ASSERT_FALSE(h);
  // The store's own message is kept behind the name of the step that failed.
  EXPECT_EQ(h.error().message, "get folder: sql: no rows in result set");
  EXPECT_FALSE(merkle_->ComputeTreeHash("no-such-folder"));
  EXPECT_FALSE(merkle_->GetMerkleTree("no-such-folder"));
}

}  // namespace
}  // namespace fernlow::sync
