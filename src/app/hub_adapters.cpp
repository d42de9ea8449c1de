#include "app/hub_adapters.h"

#include <boost/json/object.hpp>

#include <unordered_set>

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
  return access_.HasFolderPermission(folderID, userID, model::Role::Viewer);
}

std::vector<bool> FolderAccessAdapter::HasFolderAccess(std::string_view folderID,
                                                       std::span<const std::string> userIDs) {
  auto active = users_.FilterActiveIDs(userIDs);
  if (!active) return std::vector<bool>(userIDs.size(), false);
  std::unordered_set<std::string_view> enabled(active->begin(), active->end());
  std::vector<std::string> asked;
  asked.reserve(enabled.size());
  for (const std::string& userID : userIDs) {
    if (enabled.contains(userID)) asked.push_back(userID);
  }
  std::vector<bool> permitted = access_.HasFolderPermission(folderID, asked, model::Role::Viewer);
  std::vector<bool> allowed(userIDs.size(), false);
  for (size_t i = 0, next = 0; i < userIDs.size(); ++i) {
    if (enabled.contains(userIDs[i])) allowed[i] = permitted[next++];
  }
  return allowed;
}

}  // namespace fernlow::app
