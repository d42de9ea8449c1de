// SyncEvent: one entry of the change log that clients poll and that the
// notification hub broadcasts. Plain value; its JSON form lists the fields in
// declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::model {

struct SyncEvent {
  std::string ID;
  std::optional<std::string> FileID;    // absent for folder events, or once the file is gone
  std::optional<std::string> FolderID;  // absent once the folder is gone
  std::string UserID;
  EventAction Action = EventAction::Create;
  std::string Path;
  std::string Metadata;
  ::fernlow::Timestamp Timestamp;
};

// "file_id" and "folder_id" are null when absent.
boost::json::object ToJson(const SyncEvent& e);

}  // namespace fernlow::model
