// ShareRepo: the grants in `shares` of a folder role on one folder to one
// user or one group: creating, reading, listing, changing and removing
// them. What the grants add up to for a user, with ownership, ancestors and
// spaces, is store/role_resolution.h.
//
// Each operation runs its statements on the Querier the repository was made
// with and opens no transaction of its own.
//
// Thread-safety: holds nothing but the Querier reference; as safe to share
// as that Querier.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/enums.h"
#include "model/share.h"
#include "store/sqlite.h"

namespace fernlow::store {

class ShareRepo {
 public:
  explicit ShareRepo(Querier& db) : db_(db) {}

  // A share to a user. A second share of the folder to the same user fails
  // on UNIQUE(folder_id, user_id); an unknown folder, user or creator on a
  // foreign key.
  Result<model::Share> Create(std::string_view folderID, std::string_view userID, model::Role role,
                              std::string_view createdBy);
  // A share to a group; the same group may hold several on one folder.
  Result<model::Share> CreateGroupShare(std::string_view folderID, std::string_view groupID, model::Role role,
                                        std::string_view createdBy);
  // Without UserEmail and GroupName; not found when absent.
  Result<model::Share> GetByID(std::string_view id);
  // The shares placed on the folder itself, each with the user's address or
  // the group's name, in no set order.
  Result<std::vector<model::Share>> ListByFolder(std::string_view folderID);
  // Every folder that shares reach the user on (to him, or to a group he
  // is in, directly or through a group above it) and that he does not own,
  // each once with the strongest role of those shares (a share to him
  // before a group's of the same role, then the group of the smallest ID),
  // by folder name, then ID. That role is also his effective role there:
  // the folder's own shares come first in the resolution. One query.
  Result<std::vector<model::IncomingShare>> ListIncoming(std::string_view userID);
  // Re-reads the share; not found for an unknown id.
  Result<model::Share> Update(std::string_view id, model::Role role);
  Status Delete(std::string_view id);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
