/*
 * Derives one SHA-256 per folder from its files and subfolders, so that two sides can find where
 * their trees differ by comparing hashes from the top down. Computed hashes are kept on the folder
 * rows, where an empty one means it must be computed again. A change to a folder clears the hashes
 * from it up to its root, and later reads fill them in. A generation counter under one mutex ties
 * the two together: a computation notes it before reading any rows, and its result is stored only
 * if no invalidation has come since.
 */
#include "sync/merkle.h"

#include <algorithm>
#include <iterator>

#include <boost/json/array.hpp>

#include "base/hex.h"

namespace fernlow::sync {

boost::json::object ToJson(const MerkleNode& node) {
  boost::json::object o;
  o.emplace("folder_id", node.FolderID);
  o.emplace("path", node.Path);
  o.emplace("merkle_hash", node.MerkleHash);
  if (!node.Children.empty()) {
    boost::json::array children;
    children.reserve(node.Children.size());
    for (const MerkleNode& child : node.Children) children.emplace_back(ToJson(child));
    o.emplace("children", std::move(children));
  }
  return o;
}

namespace {

// SHA-256 of the entries in byte order, joined by line feeds.
std::string HashOfEntries(std::vector<std::string> entries) {
  // Sorting makes the hash independent of the order in which rows were listed: "f:b:22" and
  // "d:x:11" always hash as "d:x:11", a line feed, "f:b:22". An empty folder gets the hash of
  // empty input, not an empty string, so it never looks uncomputed.
  std::sort(entries.begin(), entries.end());
  Sha256 sha;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) sha.Update(std::string_view("\n"));
    sha.Update(std::string_view(entries[i]));
  }
  return sha.FinishHex();
}

}  // namespace

// Must be read before the first row a computation uses; read later, it could hide an invalidation
// that those rows predate.
uint64_t MerkleService::CurrentGeneration() {
  std::lock_guard lock(generationMu_);
  return generation_;
}

Status MerkleService::StoreHash(const std::string& folderID, const std::string& hash, uint64_t generation) {
  // Held across the one UPDATE so that an invalidation either comes first
  // (and this store is skipped) or clears the hash after it is stored.
  std::lock_guard lock(generationMu_);
  // A skipped store still counts as success. If the computation began at generation 4 and an
  // invalidation made it 5, the row stays empty and the next reader computes it again.
  if (generation != generation_) return {};
  if (auto st = folderRepo_.UpdateMerkleHash(folderID, hash); !st) return Fail(WrapError("update merkle hash", st.error()));
  return {};
}

Result<std::vector<model::Folder>> MerkleService::ChildrenOf(const model::Folder& folder, const Seen& seen) {
  auto children = folderRepo_.ListByParent(folder.ID, folder.OwnerID);
  if (!children) return children;
  // Folders already visited are dropped, so a loop in the parent links (A under B, B under A) ends
  // the recursion. Callers therefore insert the folder itself into `seen` before calling this.
  std::erase_if(*children, [&](const model::Folder& c) { return seen.contains(c.ID); });
  return children;
}

// `childHashes[i]` belongs to `children[i]`, so both must have the same length and order.
Result<std::string> MerkleService::HashEntries(const std::string& folderID, const std::vector<model::Folder>& children,
                                               const std::vector<std::string>& childHashes) {
  auto files = fileRepo_.ListByFolder(folderID);
  if (!files) return Fail(WrapError("list files for merkle", files.error()));
  std::vector<std::string> entries;
  entries.reserve(files->size() + children.size());
  for (const model::File& f : *files) entries.push_back("f:" + f.Name + ":" + f.Hash);
  for (size_t i = 0; i < children.size(); ++i) entries.push_back("d:" + children[i].Name + ":" + childHashes[i]);
  return HashOfEntries(std::move(entries));
}

Result<std::string> MerkleService::ComputeFolderHash(std::string_view folderID) {
  Seen seen;
  return ComputeFolderHash(std::string(folderID), CurrentGeneration(), seen);
}

// Uses the children's stored hashes and descends only into those that are empty. The folder's own
// hash is returned without being stored, unlike in ComputeTreeHash.
Result<std::string> MerkleService::ComputeFolderHash(const std::string& folderID, uint64_t generation, Seen& seen) {
  auto files = fileRepo_.ListByFolder(folderID);
  if (!files) return Fail(WrapError("list files for merkle", files.error()));
  auto folder = folderRepo_.GetByID(folderID);
  if (!folder) return Fail(WrapError("get folder", folder.error()));
  seen.insert(folder->ID);
  auto children = ChildrenOf(*folder, seen);
  if (!children) return Fail(WrapError("list children for merkle", children.error()));

  std::vector<std::string> entries;
  entries.reserve(files->size() + children->size());
  // The entry format has to match HashEntries, or the same folder would hash differently depending
  // on which method computed it.
  for (const model::File& f : *files) entries.push_back("f:" + f.Name + ":" + f.Hash);
  for (const model::Folder& child : *children) {
    std::string childHash = child.MerkleHash;
    if (childHash.empty()) {
      auto computed = ComputeTreeHash(child.ID, generation, seen);
      if (!computed) return computed;
      childHash = std::move(*computed);
    }
    entries.push_back("d:" + child.Name + ":" + childHash);
  }
  return HashOfEntries(std::move(entries));
}

Result<std::string> MerkleService::ComputeTreeHash(std::string_view folderID) {
  Seen seen;
  return ComputeTreeHash(std::string(folderID), CurrentGeneration(), seen);
}

// Recomputes the whole subtree depth first, ignoring stored hashes, and stores each folder's hash
// after those of its children. The one generation passed down covers every store, so an
// invalidation midway stops all the later ones.
Result<std::string> MerkleService::ComputeTreeHash(const std::string& folderID, uint64_t generation, Seen& seen) {
  auto folder = folderRepo_.GetByID(folderID);
  if (!folder) return Fail(folder.error());
  seen.insert(folder->ID);
  auto children = ChildrenOf(*folder, seen);
  if (!children) return Fail(children.error());

  // The children's fresh hashes are used as computed, not read back: a
  // skipped store (see storeHash) must not make the parent recompute them.
  std::vector<std::string> childHashes;
  childHashes.reserve(children->size());
  for (const model::Folder& child : *children) {
    auto h = ComputeTreeHash(child.ID, generation, seen);
    if (!h) return h;
    childHashes.push_back(std::move(*h));
  }
  auto hash = HashEntries(folderID, *children, childHashes);
  if (!hash) return hash;
  if (auto st = StoreHash(folderID, *hash, generation); !st) return Fail(st.error());
  return hash;
}

Result<MerkleNode> MerkleService::GetMerkleTree(std::string_view folderID) {
  Seen seen;
  return GetMerkleTree(std::string(folderID), seen);
}

Result<MerkleNode> MerkleService::GetMerkleTree(const std::string& folderID, Seen& seen) {
  auto folder = folderRepo_.GetByID(folderID);
  if (!folder) return Fail(folder.error());
  std::string hash = folder->MerkleHash;
  // The computation starts with its own `seen` and fills in the whole subtree. The recursion below
  // reads each child's row afresh, so it normally finds these hashes already stored.
  if (hash.empty()) {
    auto computed = ComputeTreeHash(folderID);
    if (!computed) return Fail(computed.error());
    hash = std::move(*computed);
  }
  MerkleNode node{.FolderID = folder->ID, .Path = folder->Path, .MerkleHash = std::move(hash), .Children = {}};
  seen.insert(folder->ID);
  auto children = ChildrenOf(*folder, seen);
  if (!children) return Fail(children.error());
  for (const model::Folder& child : *children) {
    auto sub = GetMerkleTree(child.ID, seen);
    if (!sub) return sub;
    node.Children.push_back(std::move(*sub));
  }
  return node;
}

Status MerkleService::InvalidateFolder(std::string_view folderID) {
  {
    std::lock_guard lock(generationMu_);
    // Raised before any row is cleared: otherwise a computation from older rows could store its
    // hash on a folder this loop has already passed.
    ++generation_;
  }
  std::string current(folderID);
  Seen seen;
  // Every ancestor's hash includes this folder's, so the walk goes on to the root; a folder met
  // twice ends it.
  while (!current.empty() && seen.insert(current).second) {
    if (auto st = folderRepo_.UpdateMerkleHash(current, ""); !st) {
      return Fail(WrapError("invalidate merkle hash for " + current, st.error()));
    }
    auto folder = folderRepo_.GetByID(current);
    if (!folder) return Fail(folder.error());
    if (!folder->ParentID) break;
    current = *folder->ParentID;
  }
  return {};
}

void MerkleService::DiffNode(const MerkleNode& node, const std::map<std::string, std::string>& clientHashes,
                             std::vector<std::string>& changed) {
  // A matching hash vouches for everything below, so the subtree is skipped. A folder the client
  // doesn't list counts as changed. With root R over A and B, and only A matching, the result is
  // R, B.
  if (auto it = clientHashes.find(node.FolderID); it != clientHashes.end() && it->second == node.MerkleHash) return;
  changed.push_back(node.FolderID);
  for (const MerkleNode& child : node.Children) DiffNode(child, clientHashes, changed);
}

Result<std::vector<std::string>> MerkleService::DiffMerkleTree(std::string_view folderID,
                                                               const std::map<std::string, std::string>& clientHashes) {
  auto tree = GetMerkleTree(folderID);
  if (!tree) return Fail(tree.error());
  std::vector<std::string> changed;
  DiffNode(*tree, clientHashes, changed);
  return changed;
}

// Takes the files directly in each listed folder, in the order given, without descending into
// subfolders; an ID listed twice yields its files twice.
Result<std::vector<model::File>> MerkleService::BuildFolderTreeForFiles(const std::vector<std::string>& folderIDs) {
  std::vector<model::File> all;
  for (const std::string& id : folderIDs) {
    auto files = fileRepo_.ListByFolder(id);
    if (!files) return Fail(files.error());
    std::move(files->begin(), files->end(), std::back_inserter(all));
  }
  return all;
}

}  // namespace fernlow::sync
