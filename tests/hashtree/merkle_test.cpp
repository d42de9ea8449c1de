// The folder hash tree against a real database: the hash of a folder from
// its files and children, caching and invalidation up the tree, the tree and
// the diff.
#include "hashtree/merkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "store/store_fixture.h"

namespace fernlow::hashtree {
namespace {

using fernlow::store::testing::StoreTest;

// What a folder with neither files nor child folders hashes to, as c_ does before a test puts a
// file in it.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each test starts with the same four empty folders owned by alice_. Tests change rows through the
// store helpers and hashes through merkle_, then compare what the service returns with what the
// database holds.
class MerkleTest : public StoreTest {
 protected:
  // The base SetUp must run first, since the inserts and Db() work on the database it prepares.
  // Parents go in before children because each child needs its parent's id.
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = InsertUser("alice@example.com");
    bob_ = InsertUser("bob@example.com");
    // root ─ A ─ C
    //      └ B
    root_ = InsertFolder(alice_, "/root");
    a_ = InsertFolder(alice_, "/root/A", root_);
    b_ = InsertFolder(alice_, "/root/B", root_);
    c_ = InsertFolder(alice_, "/root/A/C", a_);
    merkle_ = std::make_unique<MerkleService>(Db());
  }

  // Reads the column directly, without the service, so a test sees what was really stored. A
  // missing value becomes "?", which keeps it apart from "", the mark of a cleared hash.
  std::string Stored(const std::string& folder) {
    return Db().QueryText("SELECT merkle_hash FROM folders WHERE id = ?", folder).value_or("?");
  }
  // Builds the expected hash without the service: entries are sorted, joined by newlines with none
  // at the end, then hashed. For example {"f:r.txt:1", "d:A:2"} is hashed as "d:A:2\nf:r.txt:1",
  // so callers may list entries in any order.
  static std::string HashOf(std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) joined += (i ? "\n" : "") + entries[i];
    return Sha256Hex(joined);
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. After a failure the caller gets "".
  std::string Compute(const std::string& folder) {
    auto h = merkle_->ComputeFolderHash(folder);
    EXPECT_TRUE(h) << h.error().message;
    return h.value_or("");
  }

  std::string alice_, bob_, root_, a_, b_, c_;
  std::unique_ptr<MerkleService> merkle_;
};

TEST_F(MerkleTest, FolderHashFromNamesAndContentHashesOnly) {
  EXPECT_EQ(Compute(c_), kEmptyHash);

  std::string h = Sha256Hex("content");
  InsertFile(c_, alice_, "/a.txt", h, 7);
  EXPECT_EQ(Compute(c_), Sha256Hex("f:a.txt:" + h));

  // Same names and contents elsewhere: same hash, whatever the folders are called.
  std::string other = InsertFolder(bob_, "/elsewhere");
  // Owner, folder path, file directory and the last argument all differ from the file in C; only
  // the last part of the path, a.txt, and the content hash agree.
  InsertFile(other, bob_, "/deep/a.txt", h, 999);
  EXPECT_EQ(Compute(other), Compute(c_));

  // Two files of one name at different paths: swapping contents changes nothing.
  std::string twins = InsertFolder(alice_, "/twins");
  std::string x = Sha256Hex("x"), y = Sha256Hex("y");
  InsertFile(twins, alice_, "/p/n.txt", x);
  std::string second = InsertFile(twins, alice_, "/q/n.txt", y);
  std::string before = Compute(twins);
  // One statement swaps both rows: the second file gets x and the other one y. The entries are
  // still n.txt with x and n.txt with y, and sorting puts them in the same order.
  ExecOk("UPDATE files SET hash = CASE id WHEN ? THEN ? ELSE ? END WHERE folder_id = ?", second, x, y, twins);
  EXPECT_EQ(Compute(twins), before);
}

TEST_F(MerkleTest, TreeHashIsComputedBottomUpAndStored) {
  std::string f1 = Sha256Hex("1"), f2 = Sha256Hex("2"), f3 = Sha256Hex("3");
  InsertFile(root_, alice_, "/r.txt", f1);
  InsertFile(c_, alice_, "/c.txt", f2);
  InsertFile(b_, alice_, "/b.txt", f3);
  // A child folder of someone else, not shared with the owner, is no part of it.
  InsertFolder(bob_, "/root/foreign", root_);

  auto root = merkle_->ComputeTreeHash(root_);
  ASSERT_TRUE(root) << root.error().message;
  // The expected hashes are built from the leaf up, since hc is part of the text for ha and ha
  // part of the text for the root.
  std::string hc = HashOf({"f:c.txt:" + f2});
  std::string ha = HashOf({"d:C:" + hc});
  std::string hb = HashOf({"f:b.txt:" + f3});
  // The root's text has one file and two child folders; the folder named foreign would add a
  // fourth entry and change the hash.
  EXPECT_EQ(*root, HashOf({"f:r.txt:" + f1, "d:A:" + ha, "d:B:" + hb}));
  EXPECT_EQ(Stored(root_), *root);
  EXPECT_EQ(Stored(a_), ha);
  EXPECT_EQ(Stored(b_), hb);
  EXPECT_EQ(Stored(c_), hc);

  // ComputeFolderHash takes a child's stored hash as it is.
  ExecOk("UPDATE folders SET merkle_hash = 'cached' WHERE id = ?", b_);
  // The text "cached" goes into the root's entry for B unchanged, which shows that B's own file
  // was not looked at again.
  EXPECT_EQ(Compute(root_), HashOf({"f:r.txt:" + f1, "d:A:" + ha, "d:B:cached"}));
  // ComputeTreeHash recomputes whatever is stored.
  ASSERT_TRUE(merkle_->ComputeTreeHash(root_));
  EXPECT_EQ(Stored(b_), hb);
}

TEST_F(MerkleTest, InvalidationClearsTheFolderAndItsAncestorsOnly) {
  // Hashing the whole tree first gives every folder a stored hash; otherwise the checks for
  // cleared and kept hashes would prove nothing.
  ASSERT_TRUE(merkle_->ComputeTreeHash(root_));
  ASSERT_TRUE(merkle_->InvalidateFolder(a_));
  EXPECT_EQ(Stored(a_), "");
  EXPECT_EQ(Stored(root_), "");
  EXPECT_NE(Stored(b_), "");
  EXPECT_NE(Stored(c_), "");  // descendants do not depend on the change

  auto missing = merkle_->InvalidateFolder("no-such-folder");
  EXPECT_FALSE(missing);
}

TEST_F(MerkleTest, TreeAndDiff) {
  InsertFile(c_, alice_, "/c.txt", Sha256Hex("c"));
  auto tree = merkle_->GetMerkleTree(root_);
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_EQ(tree->Children.size(), 2u);
  EXPECT_EQ(tree->Children[0].FolderID, a_);
  EXPECT_EQ(tree->Children[0].Path, "/root/A");
  EXPECT_EQ(tree->Children[1].FolderID, b_);
  ASSERT_EQ(tree->Children[0].Children.size(), 1u);
  EXPECT_EQ(tree->Children[0].Children[0].FolderID, c_);
  // Nothing in this test hashed the tree beforehand, so GetMerkleTree itself has to store the
  // hashes it returns.
  EXPECT_EQ(tree->MerkleHash, Stored(root_));
  // B has no child folders, so its JSON has no "children" key at all, not an empty list.
  EXPECT_EQ(WriteJson(ToJson(tree->Children[1])),
            R"({"folder_id":")" + b_ + R"(","path":"/root/B","merkle_hash":")" + std::string(kEmptyHash) + "\"}");

  // Nothing known: every folder, in pre-order.
  auto all = merkle_->DiffMerkleTree(root_, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{root_, a_, c_, b_}));

  // Stands for a client that is up to date. The hashes can be read here only because building the
  // tree above has stored them.
  std::map<std::string, std::string> seen = {
      {root_, Stored(root_)}, {a_, Stored(a_)}, {b_, Stored(b_)}, {c_, Stored(c_)}};
  auto none = merkle_->DiffMerkleTree(root_, seen);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A change in C, announced by invalidation, shows on its path up only.
  InsertFile(c_, alice_, "/d.txt", Sha256Hex("d"));
  ASSERT_TRUE(merkle_->InvalidateFolder(c_));
  auto changed = merkle_->DiffMerkleTree(root_, seen);
  ASSERT_TRUE(changed);
  // C, A and the root get new hashes that differ from those in seen. B keeps its hash, matches
  // seen and is left out.
  EXPECT_EQ(*changed, (std::vector<std::string>{root_, a_, c_}));
}

TEST_F(MerkleTest, NewChildFolderDoesNotClearTheParent) {
  ASSERT_TRUE(merkle_->ComputeTreeHash(root_));
  std::string before = Stored(root_);
  std::string d = InsertFolder(alice_, "/root/D", root_);
  auto tree = merkle_->GetMerkleTree(root_);
  ASSERT_TRUE(tree);
  // The root's stored hash is returned as it is, so it covers A and B while Children already lists
  // D. Whoever adds a folder must invalidate the parent for its hash to include the new child.
  EXPECT_EQ(tree->MerkleHash, before);
  ASSERT_EQ(tree->Children.size(), 3u);
  EXPECT_EQ(tree->Children[2].FolderID, d);
  // D did not exist when ComputeTreeHash ran, yet its node carries a proper hash.
  EXPECT_EQ(tree->Children[2].MerkleHash, kEmptyHash);
}

TEST_F(MerkleTest, FilesOfFoldersInOrder) {
  InsertFile(b_, alice_, "/z.txt");
  InsertFile(b_, alice_, "/y.txt");
  InsertFile(a_, alice_, "/x.txt");
  auto files = merkle_->BuildFolderTreeForFiles({b_, a_});
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Name);
  // Folders keep the order of the request, B before A, and files are sorted by name within each
  // folder: y.txt comes before z.txt although it was inserted later.
  EXPECT_EQ(names, (std::vector<std::string>{"y.txt", "z.txt", "x.txt"}));
}

TEST_F(MerkleTest, MissingFolderFails) {
  auto h = merkle_->ComputeFolderHash("no-such-folder");
  // ASSERT, because the next line reads the error, which exists only if the call failed.
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "get folder: sql: no rows in result set");
  EXPECT_FALSE(merkle_->ComputeTreeHash("no-such-folder"));
  EXPECT_FALSE(merkle_->GetMerkleTree("no-such-folder"));
}

}  // namespace
}  // namespace fernlow::hashtree
