// Share: a grant of a folder role on a folder to one user or one group
// (exactly one of UserID and GroupID is present in rows the server writes).
// IncomingShare: a folder as the user it is shared with finds it. Plain
// values; their JSON forms list the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "base/time.h"
#include "model/enums.h"
#include "model/folder.h"
#include "model/json_list.h"

namespace fernlow::model {

struct Share {
  std::string ID;
  std::string FolderID;
  std::optional<std::string> UserID;
  std::optional<std::string> GroupID;
  model::Role Role = model::Role::Viewer;
  std::string CreatedBy;
  ::fernlow::Timestamp CreatedAt;
  std::optional<std::string> UserEmail;  // filled by list queries only
  std::optional<std::string> GroupName;  // filled by list queries only
};

// "user_id" and "group_id" are null when absent; "user_email" and
// "group_name" are left out when absent.
boost::json::object ToJson(const Share& s);

// A folder that another user shares with this one, directly or through a
// group: his role on it and the share that gives it (the strongest, a share
// in his own name before a group's of the same role).
struct IncomingShare {
  model::Folder Folder;
  model::Role Role = model::Role::Viewer;
  std::string OwnerID;  // the folder's owner, who shares it
  std::string OwnerEmail;
  std::string OwnerName;
  std::optional<std::string> GroupID;  // the group the share is to; absent for a share in his name
};

// {"folder", "role", "shared_by":{"id","email","name"}, "via":"user"|"group",
// "group_id"}; "group_id" is null for a share in the user's own name.
boost::json::object ToJson(const IncomingShare& s);

}  // namespace fernlow::model
