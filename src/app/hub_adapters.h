// The two small adapters that join other packages to the hub at start-up:
//
//  - hubShareNotifier: how the share service tells a user that a share
//    concerning him was created, changed or removed. It sends that user's
//    connections {"type":<action>,"event":{"changed_by","folder_id","user_id"}}.
//  - folderAccessAdapter: the hub's FolderAccessChecker, answered by the
//    folder permission check for role viewer.
//
// Thread-safety: both hold only references to thread-safe objects.
#pragma once

#include <string_view>

#include "live/hub.h"
#include "model/enums.h"
#include "store/access.h"

namespace fernlow::app {

class HubShareNotifier {
 public:
  explicit HubShareNotifier(live::Hub& hub) : hub_(hub) {}

  // Never fails; a message that cannot be built is dropped.
  void NotifyShareChange(std::string_view folderID, std::string_view action, std::string_view targetUserID,
                         std::string_view changedByUserID);

 private:
  live::Hub& hub_;
};

class FolderAccessAdapter final : public live::FolderAccessChecker {
 public:
  explicit FolderAccessAdapter(store::Access& access) : access_(access) {}

  bool HasFolderAccess(std::string_view folderID, std::string_view userID) override {
    return access_.HasFolderPermission(folderID, userID, model::RoleViewer);
  }

 private:
  store::Access& access_;
};

}  // namespace fernlow::app
