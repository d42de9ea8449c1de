// The folder hash tree endpoints under /api/sync/merkle: the tree of a
// folder with every subfolder's hash, and the folders (with their files)
// whose hashes differ from those a client holds. A tree never shows a
// subfolder the caller may not view; the hashes that stay still cover the
// hidden folders, as they are stored.
//
// Trees are walked, pruned, diffed and written without recursion, so any
// depth of folders is served on an ordinary handler thread.
//
// Thread-safe: holds references to shared, thread-safe collaborators only.
#pragma once

#include <string>
#include <string_view>

#include "hashtree/merkle.h"
#include "http/message.h"
#include "sync/service.h"

namespace fernlow::sync {

class TreeHandler {
 public:
  TreeHandler(Service& service, hashtree::MerkleService& merkle) : service_(service), merkle_(merkle) {}

  // GET /api/sync/merkle/{folderID}
  http::Response MerkleTree(http::Request& req);
  // POST /api/sync/merkle/{folderID}/diff
  http::Response MerkleDiff(http::Request& req);

 private:
  // Drops the subtrees of the folders the user may not view.
  void PruneForUser(hashtree::MerkleNode& tree, std::string_view userID);

  Service& service_;
  hashtree::MerkleService& merkle_;
};

}  // namespace fernlow::sync
