// The three small adapters that join other libraries to the hub at start-up:
//
//  - HubShareNotifier: how the share service tells a user that a share
//    concerning him was created, changed or removed. It sends that user's
//    connections {"type":<action>,"event":{"changed_by","folder_id","user_id"}}.
//  - FolderAccessAdapter: the hub's FolderAccessChecker, answered by the
//    folder permission check for role viewer, for enabled accounts only.
//  - HubSessionCloser: how the admin service ends a disabled account's
//    live connections.
//
// Thread-safety: all hold only references to thread-safe objects.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/session_closer.h"
#include "live/hub.h"
#include "model/enums.h"
#include "share/change_notifier.h"
#include "store/access.h"
#include "store/user_repo.h"

namespace fernlow::app {

class HubShareNotifier final : public share::ChangeNotifier {
 public:
  explicit HubShareNotifier(live::Hub& hub) : hub_(hub) {}

  // Never fails; a message that cannot be built is dropped.
  void NotifyShareChange(std::string_view folderID, std::string_view action, std::string_view targetUserID,
                         std::string_view changedByUserID) override;

 private:
  live::Hub& hub_;
};

class FolderAccessAdapter final : public live::FolderAccessChecker {
 public:
  FolderAccessAdapter(store::Access& access, store::UserRepo users) : access_(access), users_(users) {}

  // A disabled or unknown account receives nothing, whatever its shares
  // say: a connection opened before the account was disabled must not go
  // on delivering the folder's changes.
  bool HasFolderAccess(std::string_view folderID, std::string_view userID) override;
  // One query for the accounts, and the folder's chain read once.
  std::vector<bool> HasFolderAccess(std::string_view folderID, std::span<const std::string> userIDs) override;

 private:
  store::Access& access_;
  store::UserRepo users_;
};

// The admin service's SessionCloser: a disabled account's WebSocket
// connections are closed at once.
class HubSessionCloser final : public admin::SessionCloser {
 public:
  explicit HubSessionCloser(live::Hub& hub) : hub_(hub) {}

  void CloseUserConnections(std::string_view userID) override { hub_.CloseUserConnections(userID); }

 private:
  live::Hub& hub_;
};

}  // namespace fernlow::app
