// The folder hash tree's walks over trees of any depth: building, diffing,
// pruning, writing and dropping a chain of 2,000 nested folders on a thread
// whose stack is far smaller than one stack frame per level would need;
// and the pruning, the diff over a given tree and the JSON text on small
// trees.
#include "hashtree/merkle.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "store/store_fixture.h"

namespace fernlow::hashtree {
namespace {

// Runs `work` on a thread of its own with a stack of `bytes`.
void RunWithStack(size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* fn) -> void* {
    (*static_cast<const std::function<void()>*>(fn))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

class MerkleWalksTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    alice_ = InsertUser("alice@example.com");
    merkle_ = std::make_unique<MerkleService>(Db());
  }

  std::string alice_;
  std::unique_ptr<MerkleService> merkle_;
};

// 2,000 levels took more than 1 MiB of stack when each level was a call.
TEST_F(MerkleWalksTest, DeepChainNeedsNoDeepStack) {
  constexpr int kDepth = 2000;
  std::vector<std::string> chain;
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    path += "/d";
    chain.push_back(chain.empty() ? InsertFolder(alice_, path) : InsertFolder(alice_, path, chain.back()));
  }
  const std::string content = Sha256Hex("deepest");
  InsertFile(chain.back(), alice_, "/x.txt", content);
  // Bottom up by hand: the file, then one "d:d:<hash>" entry per level.
  std::vector<std::string> expected(kDepth);
  expected[kDepth - 1] = Sha256Hex("f:x.txt:" + content);
  for (int i = kDepth - 2; i >= 0; --i) expected[i] = Sha256Hex("d:d:" + expected[i + 1]);

  RunWithStack(size_t{1} << 20, [&] {
    auto rootHash = merkle_->ComputeTreeHash(chain[0]);
    ASSERT_TRUE(rootHash) << rootHash.error().message;
    EXPECT_EQ(*rootHash, expected[0]);
    // A cleared middle hash is computed again from below, not from scratch.
    ASSERT_TRUE(merkle_->InvalidateFolder(chain[kDepth / 2]));
    auto folderHash = merkle_->ComputeFolderHash(chain[0]);
    ASSERT_TRUE(folderHash);
    EXPECT_EQ(*folderHash, expected[0]);

    auto tree = merkle_->GetMerkleTree(chain[0]);
    ASSERT_TRUE(tree) << tree.error().message;
    const MerkleNode* node = &*tree;
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(node->FolderID, chain[i]);
      ASSERT_EQ(node->MerkleHash, expected[i]);
      ASSERT_EQ(node->Children.size(), i + 1 < kDepth ? 1u : 0u);
      if (i + 1 < kDepth) node = &node->Children[0];
    }

    EXPECT_EQ(MerkleService::DiffMerkleTree(*tree, {}), chain);
    auto diffed = merkle_->DiffMerkleTree(chain[0], {{chain[1], expected[1]}});
    ASSERT_TRUE(diffed);
    EXPECT_EQ(*diffed, std::vector<std::string>{chain[0]});

    std::string json = WriteMerkleTreeJson(*tree);
    EXPECT_TRUE(json.starts_with(R"({"folder_id":")" + chain[0] + R"(","path":"/d","merkle_hash":")" + expected[0] +
                                 R"(","children":[{"folder_id":")" + chain[1]));
    std::string closing;
    for (int i = 1; i < kDepth; ++i) closing += "]}";
    EXPECT_TRUE(json.ends_with(R"("merkle_hash":")" + expected.back() + "\"}" + closing));

    // The lower half is cut off, and dropped, on this stack too.
    PruneMerkleTree(*tree, [&](const std::string& id) { return id != chain[kDepth / 2]; });
    EXPECT_EQ(MerkleService::DiffMerkleTree(*tree, {}).size(), static_cast<size_t>(kDepth / 2));
  });
}

TEST_F(MerkleWalksTest, PruningDropsRefusedSubtreesAndKeepsHashes) {
  // top ─ a ─ a1
  //     │   └ a2 ─ deep
  //     └ b
  std::string top = InsertFolder(alice_, "/top");
  std::string a = InsertFolder(alice_, "/top/a", top);
  std::string a1 = InsertFolder(alice_, "/top/a/a1", a);
  std::string a2 = InsertFolder(alice_, "/top/a/a2", a);
  std::string deep = InsertFolder(alice_, "/top/a/a2/deep", a2);
  std::string b = InsertFolder(alice_, "/top/b", top);
  InsertFile(deep, alice_, "/hidden.txt", Sha256Hex("hidden"));
  auto tree = merkle_->GetMerkleTree(top);
  ASSERT_TRUE(tree) << tree.error().message;
  const std::string topHash = tree->MerkleHash, aHash = tree->Children[0].MerkleHash;

  std::vector<std::string> asked;
  PruneMerkleTree(*tree, [&](const std::string& id) {
    asked.push_back(id);
    return id != a2 && id != top;  // the root itself is never asked about
  });
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expectedAsked = {a, a1, a2, b};
  std::sort(expectedAsked.begin(), expectedAsked.end());
  EXPECT_EQ(asked, expectedAsked);  // nothing below a refused folder

  EXPECT_EQ(MerkleService::DiffMerkleTree(*tree, {}), (std::vector<std::string>{top, a, a1, b}));
  EXPECT_EQ(tree->MerkleHash, topHash);
  EXPECT_EQ(tree->Children[0].MerkleHash, aHash);  // still covers a2
  // A folder the client knows hides its subtree; the others are listed.
  EXPECT_EQ(MerkleService::DiffMerkleTree(*tree, {{a, aHash}, {b, "stale"}}), (std::vector<std::string>{top, b}));
  EXPECT_TRUE(MerkleService::DiffMerkleTree(*tree, {{top, topHash}}).empty());
}

TEST(MerkleJsonTest, TextMatchesTheValueForm) {
  MerkleNode root("r", "/top & <co>", "h0");
  root.Children.emplace_back("c1", "/top/one", "h1");
  root.Children.emplace_back("c2", "/top/two", "h2");
  root.Children[0].Children.emplace_back("g", "/top/one/\"g\"", "h3");
  EXPECT_EQ(WriteMerkleTreeJson(root), WriteJson(ToJson(root)));
  EXPECT_EQ(WriteMerkleTreeJson(root.Children[1]), R"({"folder_id":"c2","path":"/top/two","merkle_hash":"h2"})");
  EXPECT_EQ(WriteMerkleTreeJson(root),
            R"({"folder_id":"r","path":"/top \u0026 \u003cco\u003e","merkle_hash":"h0","children":[)"
            R"({"folder_id":"c1","path":"/top/one","merkle_hash":"h1","children":[)"
            R"({"folder_id":"g","path":"/top/one/\"g\"","merkle_hash":"h3"}]},)"
            R"({"folder_id":"c2","path":"/top/two","merkle_hash":"h2"}]})");

  MerkleNode copy = root;  // copies stay independent of the original
  copy.Children[0].Children.clear();
  EXPECT_EQ(root.Children[0].Children.size(), 1u);
}

}  // namespace
}  // namespace fernlow::hashtree
