// Folder: a node of a user's folder tree; a folder of a SpaceType other
// than None is a space. FolderTree is a folder with its subtree, built in
// memory. Plain values; JSON forms list the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/enums.h"
#include "model/file.h"
#include "model/json_list.h"

namespace fernlow::model {

struct Folder {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string OwnerID;
  std::optional<std::string> ParentID;                  // absent for a top-level folder
  std::optional<std::string> SpaceID;                   // the space the folder lies in
  model::SpaceType SpaceType = model::SpaceType::None;  // None for a plain folder
  bool Restricted = false;                              // stops inherited access
  std::string MerkleHash;                               // cached folder hash, "" when unknown
  ::fernlow::Timestamp CreatedAt;
  ::fernlow::Timestamp UpdatedAt;
};

struct FolderTree {
  model::Folder Folder;
  std::vector<FolderTree> Children;
  std::vector<File> Files;
};

// "parent_id" is null when absent; "space_id" is left out when absent,
// "space_type" when None and "merkle_hash" when empty.
boost::json::object ToJson(const Folder& f);

// The JSON text of a tree: each node the folder's keys, then "children"
// and "files", each left out when empty. Written node by node into one
// text, without recursion and without building the whole tree as JSON
// values (a tree of ten thousand folders would take tens of megabytes so).
std::string WriteTreeJson(const FolderTree& t);

}  // namespace fernlow::model
