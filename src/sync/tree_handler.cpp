#include "sync/tree_handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth/token_middleware.h"
#include "http/failure_replies.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/json_list.h"
#include "model/role.h"

namespace fernlow::sync {

namespace {

using http::AnyKindAt;
using http::FailureReplies;
using http::StageRule;

// GET /merkle/{folderID}.
const FailureReplies kTreeReplies({}, {ErrorKind::Internal, 500, "failed to compute merkle tree"});
// POST /merkle/{folderID}/diff: the tree, then the files of the changed folders.
const FailureReplies kDiffReplies({AnyKindAt(Stage::Files, 500, "failed to fetch changed files")},
                                  {ErrorKind::Internal, 500, "failed to compute merkle diff"});

// The refusal owed before any tree is read, if any.
std::optional<http::Response> RefuseFolder(Service& service, std::string_view folderID, std::string_view userID) {
  if (folderID.empty()) return http::ErrorJson(400, "folder_id is required");
  if (!service.HasFolderPermission(folderID, userID, model::Role::Viewer)) return http::ErrorJson(403, "forbidden");
  return std::nullopt;
}

// A list of texts, null when empty.
boost::json::value TextList(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  boost::json::array list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return list;
}

}  // namespace

void TreeHandler::PruneForUser(hashtree::MerkleNode& tree, std::string_view userID) {
  // The whole tree is resolved in one walk from the top, each folder taking
  // over its parent's: asking folder by folder would walk to the top from
  // every one, the square of the depth in all.
  std::vector<TreeFolder> folders;
  std::vector<std::pair<const hashtree::MerkleNode*, size_t>> stack{{&tree, 0}};
  while (!stack.empty()) {
    auto [node, parent] = stack.back();
    stack.pop_back();
    const size_t index = folders.size();
    folders.push_back({node->FolderID, node == &tree ? std::nullopt : std::optional<size_t>(parent)});
    for (const hashtree::MerkleNode& child : node->Children) stack.emplace_back(&child, index);
  }
  std::vector<bool> allowed = service_.HasFolderPermissionInTree(userID, folders, model::Role::Viewer);
  std::unordered_map<std::string_view, bool> visible;
  for (size_t i = 0; i < folders.size(); ++i) visible.emplace(folders[i].ID, allowed[i]);
  PruneMerkleTree(tree, [&](const std::string& folderID) {
    auto it = visible.find(folderID);
    return it != visible.end() && it->second;
  });
}

http::Response TreeHandler::MerkleTree(http::Request& req) {
  const std::string folderID(req.Param("folderID"));
  const std::string userID = auth::GetUserID(req);
  if (auto refused = RefuseFolder(service_, folderID, userID)) return std::move(*refused);
  auto tree = merkle_.GetMerkleTree(folderID);
  if (!tree) return kTreeReplies.Reply(req, tree.error());
  PruneForUser(*tree, userID);
  return http::JsonTextReply(WriteMerkleTreeJson(*tree));
}

http::Response TreeHandler::MerkleDiff(http::Request& req) {
  const std::string folderID(req.Param("folderID"));
  const std::string userID = auth::GetUserID(req);
  if (auto refused = RefuseFolder(service_, folderID, userID)) return std::move(*refused);
  // Only the hashes of folders in the tree are kept: a client's map of
  // any length costs no more than the tree it is compared with.
  auto tree = merkle_.GetMerkleTree(folderID);
  std::unordered_set<std::string> inTree;
  if (tree) {
    PruneForUser(*tree, userID);
    for (std::vector<const hashtree::MerkleNode*> stack{&*tree}; !stack.empty();) {
      const hashtree::MerkleNode* node = stack.back();
      stack.pop_back();
      inTree.insert(node->FolderID);
      for (const hashtree::MerkleNode& child : node->Children) stack.push_back(&child);
    }
  }
  std::map<std::string, std::string> clientHashes;
  JsonFields fields;
  fields.TextMap("hashes", clientHashes, [&](std::string_view id) { return inTree.contains(std::string(id)); });
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);
  if (!tree) return kDiffReplies.Reply(req, tree.error());
  std::vector<std::string> changed = hashtree::MerkleService::DiffMerkleTree(*tree, clientHashes);
  auto files = merkle_.BuildFolderTreeForFiles(changed);
  if (!files) return kDiffReplies.Reply(req, AtStage(Stage::Files, files.error()));
  return http::JsonReply(
      boost::json::object{{"changed_folders", TextList(changed)}, {"files", model::ToJsonList(*files)}});
}

}  // namespace fernlow::sync
