// ChangeNotifier: how the share service tells a user, live, that a share
// concerning him was created, changed or removed. The hub adapter of
// start-up implements it; the service calls it after the database change.
//
// Thread-safety: implementations are called from any request thread.
#pragma once

#include <string_view>

namespace fernlow::share {

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // `action` is "share_created", "share_updated" or "share_deleted". Never
  // fails; a notice that cannot be delivered is dropped.
  virtual void NotifyShareChange(std::string_view folderID, std::string_view action, std::string_view targetUserID,
                                 std::string_view changedByUserID) = 0;
};

}  // namespace fernlow::share
