// Share: a grant of a folder role on a folder to one user or one group
// (exactly one of UserID and GroupID is present in rows the server writes).
// Plain value; its JSON form lists the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "base/time.h"
#include "model/enums.h"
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

}  // namespace fernlow::model
