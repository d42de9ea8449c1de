// TrashItem: a deleted file or folder kept until it expires. Plain value; its
// JSON form lists the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <string>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::model {

struct TrashItem {
  std::string ID;
  TrashType OriginalType = TrashType::File;
  std::string OriginalID;
  std::string Name;
  std::string Path;
  std::string DeletedBy;
  ::fernlow::Timestamp DeletedAt;
  ::fernlow::Timestamp ExpiresAt;
  std::string Metadata;  // a JSON document
};

boost::json::object ToJson(const TrashItem& t);

}  // namespace fernlow::model
