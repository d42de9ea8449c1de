#include "hashtree/merkle.h"

#include <algorithm>
#include <iterator>

#include <boost/json/array.hpp>

#include "base/hex.h"
#include "base/json.h"

namespace fernlow::hashtree {

MerkleNode::~MerkleNode() {
  if (Children.empty()) return;
  std::vector<MerkleNode> pending = std::move(Children);
  while (!pending.empty()) {
    MerkleNode last = std::move(pending.back());
    pending.pop_back();
    for (MerkleNode& child : last.Children) pending.push_back(std::move(child));
    last.Children.clear();  // moved-from, childless: `last` goes without a nested walk
  }
}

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

std::string WriteMerkleTreeJson(const MerkleNode& root) {
  std::string out;
  // A node whose own keys are written and whose children are being
  // written; `next` is the index of the next child.
  struct Open {
    const MerkleNode* node;
    size_t next;
  };
  std::vector<Open> stack;
  auto openNode = [&](const MerkleNode& node) {
    out.append(R"({"folder_id":)");
    AppendJsonString(out, node.FolderID);
    out.append(R"(,"path":)");
    AppendJsonString(out, node.Path);
    out.append(R"(,"merkle_hash":)");
    AppendJsonString(out, node.MerkleHash);
    if (!node.Children.empty()) out.append(R"(,"children":[)");
    stack.push_back({&node, 0});
  };
  openNode(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    const MerkleNode& node = *top.node;
    if (top.next < node.Children.size()) {
      if (top.next > 0) out.push_back(',');
      openNode(node.Children[top.next++]);  // may move `top`; not used again below
      continue;
    }
    if (!node.Children.empty()) out.push_back(']');
    out.push_back('}');
    stack.pop_back();
  }
  return out;
}

void PruneMerkleTree(MerkleNode& root, const std::function<bool(const std::string& folderID)>& visible) {
  std::vector<MerkleNode*> stack{&root};
  while (!stack.empty()) {
    MerkleNode* node = stack.back();
    stack.pop_back();
    std::erase_if(node->Children, [&](const MerkleNode& child) { return !visible(child.FolderID); });
    for (MerkleNode& child : node->Children) stack.push_back(&child);
  }
}

namespace {

// SHA-256 of the entries in byte order, joined by line feeds.
std::string HashOfEntries(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  Sha256 sha;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) sha.Update(std::string_view("\n"));
    sha.Update(std::string_view(entries[i]));
  }
  return sha.FinishHex();
}

}  // namespace

uint64_t MerkleService::CurrentGeneration() {
  MutexLock lock(generationMu_);
  return generation_;
}

Status MerkleService::StoreHash(const std::string& folderID, const std::string& hash, uint64_t generation) {
  // Held across the one UPDATE so that an invalidation either comes first
  // (and this store is skipped) or clears the hash after it is stored.
  MutexLock lock(generationMu_);
  if (generation != generation_) return {};
  if (auto st = folderRepo_.UpdateMerkleHash(folderID, hash); !st)
    return Fail(WrapError("update merkle hash", st.error()));
  return {};
}

Result<std::vector<model::Folder>> MerkleService::ChildrenOf(const model::Folder& folder, const Seen& seen) {
  auto children = folderRepo_.ListByParent(folder.ID, folder.OwnerID);
  if (!children) return children;
  std::erase_if(*children, [&](const model::Folder& c) { return seen.contains(c.ID); });
  return children;
}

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

Result<std::string> MerkleService::ComputeTreeHash(const std::string& folderID, uint64_t generation, Seen& seen) {
  // Post-order over an explicit stack: a folder is hashed once all its
  // children are. Each entry is a folder with its child listing and the
  // hashes of the children done so far.
  struct Pending {
    std::string id;
    std::vector<model::Folder> children;
    std::vector<std::string> childHashes;
  };
  std::vector<Pending> stack;
  auto enter = [&](const std::string& id) -> Status {
    auto folder = folderRepo_.GetByID(id);
    if (!folder) return Fail(folder.error());
    seen.insert(folder->ID);
    auto children = ChildrenOf(*folder, seen);
    if (!children) return Fail(children.error());
    stack.push_back({id, std::move(*children), {}});
    stack.back().childHashes.reserve(stack.back().children.size());
    return {};
  };
  if (auto st = enter(folderID); !st) return Fail(st.error());
  for (;;) {
    Pending& top = stack.back();
    if (top.childHashes.size() < top.children.size()) {
      std::string child = top.children[top.childHashes.size()].ID;
      if (auto st = enter(child); !st) return Fail(st.error());  // moves `top`
      continue;
    }
    // The children's fresh hashes are used as computed, not read back: a
    // skipped store (see StoreHash) must not make the parent recompute them.
    auto hash = HashEntries(top.id, top.children, top.childHashes);
    if (!hash) return hash;
    if (auto st = StoreHash(top.id, *hash, generation); !st) return Fail(st.error());
    stack.pop_back();
    if (stack.empty()) return hash;
    stack.back().childHashes.push_back(std::move(*hash));
  }
}

Result<MerkleNode> MerkleService::GetMerkleTree(std::string_view folderID) {
  Seen seen;
  // Reads a folder into `node` and lists its children; a folder without a
  // cached hash gets its subtree computed first.
  auto fill = [&](const std::string& id, MerkleNode& node) -> Result<std::vector<model::Folder>> {
    auto folder = folderRepo_.GetByID(id);
    if (!folder) return Fail(folder.error());
    std::string hash = folder->MerkleHash;
    if (hash.empty()) {
      auto computed = ComputeTreeHash(id);
      if (!computed) return Fail(computed.error());
      hash = std::move(*computed);
    }
    node = MerkleNode(folder->ID, folder->Path, std::move(hash));
    seen.insert(folder->ID);
    return ChildrenOf(*folder, seen);
  };

  // Pre-order over an explicit stack. A node's children are appended one
  // at a time and each is finished before the next: the node an entry
  // points at never moves while the entry is on the stack.
  struct Open {
    MerkleNode* node;
    std::vector<model::Folder> children;
    size_t next = 0;
  };
  MerkleNode root;
  auto children = fill(std::string(folderID), root);
  if (!children) return Fail(children.error());
  std::vector<Open> stack;
  stack.push_back({&root, std::move(*children)});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    const std::string childID = top.children[top.next++].ID;
    MerkleNode& child = top.node->Children.emplace_back();
    auto grandchildren = fill(childID, child);
    if (!grandchildren) return Fail(grandchildren.error());
    stack.push_back({&child, std::move(*grandchildren)});  // moves `top`
  }
  return root;
}

Status MerkleService::InvalidateFolder(std::string_view folderID) {
  {
    MutexLock lock(generationMu_);
    ++generation_;
  }
  std::string current(folderID);
  Seen seen;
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

Result<std::vector<std::string>> MerkleService::DiffMerkleTree(std::string_view folderID,
                                                               const std::map<std::string, std::string>& clientHashes) {
  auto tree = GetMerkleTree(folderID);
  if (!tree) return Fail(tree.error());
  return DiffMerkleTree(*tree, clientHashes);
}

std::vector<std::string> MerkleService::DiffMerkleTree(const MerkleNode& root,
                                                       const std::map<std::string, std::string>& clientHashes) {
  // Pre-order: children are pushed last first, so the first comes off next.
  std::vector<std::string> changed;
  std::vector<const MerkleNode*> stack{&root};
  while (!stack.empty()) {
    const MerkleNode* node = stack.back();
    stack.pop_back();
    auto known = clientHashes.find(node->FolderID);
    if (known != clientHashes.end() && known->second == node->MerkleHash) continue;  // and its subtree
    changed.push_back(node->FolderID);
    for (auto child = node->Children.rbegin(); child != node->Children.rend(); ++child) stack.push_back(&*child);
  }
  return changed;
}

Result<std::vector<model::File>> MerkleService::BuildFolderTreeForFiles(const std::vector<std::string>& folderIDs) {
  std::vector<model::File> all;
  for (const std::string& id : folderIDs) {
    auto files = fileRepo_.ListByFolder(id);
    if (!files) return Fail(files.error());
    std::move(files->begin(), files->end(), std::back_inserter(all));
  }
  return all;
}

}  // namespace fernlow::hashtree
