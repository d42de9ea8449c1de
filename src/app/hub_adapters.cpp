#include "app/hub_adapters.h"

#include <boost/json/object.hpp>

#include "base/json.h"

namespace fernlow::app {

void HubShareNotifier::NotifyShareChange(std::string_view folderID, std::string_view action,
                                         std::string_view targetUserID, std::string_view changedByUserID) {
  boost::json::object event;
  event["changed_by"] = changedByUserID;
  event["folder_id"] = folderID;
  event["user_id"] = targetUserID;
  hub_.BroadcastToUser(targetUserID, action, WriteJson(event));
}

bool FolderAccessAdapter::HasFolderAccess(std::string_view folderID, std::string_view userID) {
  auto user = users_.GetByID(userID);
  if (!user || user->Disabled) return false;
  return access_.HasFolderPermission(folderID, userID, model::RoleViewer);
}

}  // namespace fernlow::app
