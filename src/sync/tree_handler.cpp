#include "sync/tree_handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "auth/token_middleware.h"
#include "http/json_body.h"
#include "http/reply.h"
#include "model/json_list.h"
#include "model/role.h"

namespace fernlow::sync {

namespace {

// The refusal owed before any tree is read, if any.
std::optional<http::Response> RefuseFolder(Service& service, std::string_view folderID, std::string_view userID) {
  if (folderID.empty()) return http::ErrorJson(400, "folder_id is required");
  if (!service.HasFolderPermission(folderID, userID, model::RoleViewer)) return http::ErrorJson(403, "forbidden");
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

void TreeHandler::PruneForUser(MerkleNode& tree, std::string_view userID) {
  PruneMerkleTree(tree, [&](const std::string& folderID) {
    return service_.HasFolderPermission(folderID, userID, model::RoleViewer);
  });
}

http::Response TreeHandler::MerkleTree(http::Request& req) {
  const std::string folderID(req.Param("folderID"));
  const std::string userID = auth::GetUserID(req);
  if (auto refused = RefuseFolder(service_, folderID, userID)) return std::move(*refused);
  auto tree = merkle_.GetMerkleTree(folderID);
  if (!tree) return http::ErrorJson(500, "failed to compute merkle tree");
  PruneForUser(*tree, userID);
  return http::JsonTextReply(WriteMerkleTreeJson(*tree));
}

http::Response TreeHandler::MerkleDiff(http::Request& req) {
  const std::string folderID(req.Param("folderID"));
  const std::string userID = auth::GetUserID(req);
  if (auto refused = RefuseFolder(service_, folderID, userID)) return std::move(*refused);
  std::map<std::string, std::string> clientHashes;
  JsonFields fields;
  fields.TextMap("hashes", clientHashes);
  if (auto bad = http::DecodeJsonBody(req, fields)) return std::move(*bad);

  auto tree = merkle_.GetMerkleTree(folderID);
  if (!tree) return http::ErrorJson(500, "failed to compute merkle diff");
  PruneForUser(*tree, userID);
  std::vector<std::string> changed = MerkleService::DiffMerkleTree(*tree, clientHashes);
  auto files = merkle_.BuildFolderTreeForFiles(changed);
  if (!files) return http::ErrorJson(500, "failed to fetch changed files");
  return http::JsonReply(
      boost::json::object{{"changed_folders", TextList(changed)}, {"files", model::ToJsonList(*files)}});
}

}  // namespace fernlow::sync
