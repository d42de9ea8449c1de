// MerkleService: a hash per folder that summarises its files and, through
// its child folders' hashes, everything below it. Clients compare the hashes
// they saw last with the tree (or send them to the diff) to learn which
// folders changed without walking the whole tree.
//
// A folder's hash is the SHA-256 of its entries sorted by byte order and
// joined with '\n': "f:<name>:<content hash>" per file of the folder and
// "d:<name>:<folder hash>" per child folder. Only names and content hashes
// count: not sizes, versions, ids, paths, times, nor the folder's own name.
// The child folders are those FolderRepo::ListByParent gives for the
// folder's owner. Hashes are cached in folders.merkle_hash ("" = unknown),
// filled by ComputeTreeHash and cleared, for a folder and its ancestors, by
// InvalidateFolder whenever a file event is recorded in the folder.
//
// The walks that serve requests (computing, building, diffing, pruning,
// writing and destroying a tree) keep their own stacks on the heap: a chain
// of thousands of nested folders costs memory, never call stack.
//
// Thread-safety: safe from any thread. A hash computed while an
// invalidation runs is returned but not cached: every invalidation bumps a
// generation, and a computation stores its hashes only when no invalidation
// began since it started (checked and stored under one small lock), so a
// cached hash never outlives the change that made it stale.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "model/file.h"
#include "model/folder.h"
#include "store/file_repo.h"
#include "store/folder_repo.h"
#include "store/sqlite.h"

namespace fernlow::hashtree {

struct MerkleNode {
  std::string FolderID;
  std::string Path;
  std::string MerkleHash;
  std::vector<MerkleNode> Children;  // in the order of the child listing

  MerkleNode() = default;
  MerkleNode(std::string folderID, std::string path, std::string merkleHash)
      : FolderID(std::move(folderID)), Path(std::move(path)), MerkleHash(std::move(merkleHash)) {}
  MerkleNode(MerkleNode&&) noexcept = default;
  MerkleNode& operator=(MerkleNode&&) noexcept = default;
  MerkleNode(const MerkleNode&) = default;
  MerkleNode& operator=(const MerkleNode&) = default;
  // Takes the subtree apart node by node rather than by nested destructor
  // calls.
  ~MerkleNode();
};

// {"folder_id","path","merkle_hash","children"}; "children" left out when
// empty. Builds JSON values by recursion: for small trees; replies are
// written by WriteMerkleTreeJson.
boost::json::object ToJson(const MerkleNode& node);

// The same JSON as text, written node by node without recursion and
// without a tree of JSON values.
std::string WriteMerkleTreeJson(const MerkleNode& root);

// Removes every node below the root, with its whole subtree, whose folder
// `visible` refuses; a refused node's descendants are not asked about. The
// hashes of the nodes that stay are left as they are, so a parent's hash
// still covers what was removed.
void PruneMerkleTree(MerkleNode& root, const std::function<bool(const std::string& folderID)>& visible);

class MerkleService {
 public:
  explicit MerkleService(store::Querier& db) : folderRepo_(db), fileRepo_(db) {}

  // The folder's hash, taking each child's cached hash where there is one and
  // computing (and caching) the child's subtree where there is none. Errors:
  // "list files for merkle: <cause>", "get folder: <cause>", "list children for
  // merkle: <cause>", or those of ComputeTreeHash.
  Result<std::string> ComputeFolderHash(std::string_view folderID);
  // Recomputes the whole subtree bottom up, whatever is cached, and caches
  // each folder's hash. Errors: the folder read's, the child listing's, those
  // of ComputeFolderHash, "update merkle hash: <cause>".
  Result<std::string> ComputeTreeHash(std::string_view folderID);
  // The subtree as nodes; a folder with no cached hash gets its subtree
  // computed first.
  Result<MerkleNode> GetMerkleTree(std::string_view folderID);
  // Clears the cached hash of the folder and of every ancestor. Descendants
  // keep theirs: they do not depend on the change. Errors: "invalidate merkle
  // hash for <folder id>: <cause>" (folders further up keep their hash), or the
  // folder read's.
  Status InvalidateFolder(std::string_view folderID) EXCLUDES(generationMu_);
  // The folders of the subtree whose hash differs from `clientHashes`
  // (folder id → hash), in pre-order; a matching folder hides its whole
  // subtree. Empty when nothing changed.
  Result<std::vector<std::string>> DiffMerkleTree(std::string_view folderID,
                                                  const std::map<std::string, std::string>& clientHashes);
  // The same over a tree already built (and perhaps pruned).
  static std::vector<std::string> DiffMerkleTree(const MerkleNode& root,
                                                 const std::map<std::string, std::string>& clientHashes);
  // All files of the listed folders, folder by folder, each by name.
  Result<std::vector<model::File>> BuildFolderTreeForFiles(const std::vector<std::string>& folderIDs);

 private:
  using Seen = std::unordered_set<std::string>;

  // Each walk below remembers the folders it entered: a folder met a second
  // time (only possible if parent links ever formed a cycle) counts as
  // having no children, so no walk can go on without end.
  Result<std::string> ComputeFolderHash(const std::string& folderID, uint64_t generation, Seen& seen);
  Result<std::string> ComputeTreeHash(const std::string& folderID, uint64_t generation, Seen& seen);
  Result<std::vector<model::Folder>> ChildrenOf(const model::Folder& folder, const Seen& seen);
  // The hash of a folder from its files and its children's hashes.
  Result<std::string> HashEntries(const std::string& folderID, const std::vector<model::Folder>& children,
                                  const std::vector<std::string>& childHashes);
  // Caches `hash` unless an invalidation began after `generation` was read.
  Status StoreHash(const std::string& folderID, const std::string& hash, uint64_t generation) EXCLUDES(generationMu_);
  uint64_t CurrentGeneration() EXCLUDES(generationMu_);

  store::FolderRepo folderRepo_;
  store::FileRepo fileRepo_;

  Mutex generationMu_;                                 // orders cache stores against invalidations
  uint64_t generation_ GUARDED_BY(generationMu_) = 0;  // bumped by every invalidation
};

}  // namespace fernlow::hashtree
