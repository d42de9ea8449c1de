// ChangeNotifier: where a use case hands a change it has logged and
// committed, so that other users' open connections, and the acting user's
// other devices, learn of it at once. The
// WebSocket hub implements it; a service built without one broadcasts
// nothing, and clients still find the change in the event log.
//
// Thread-safety: implementations are called from any request thread at
// once and must not block on the clients they deliver to.
#pragma once

#include <string_view>

#include "model/event.h"

namespace fernlow::model {

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;

  // Offers the stored event to every connection that may view `folderID`,
  // except those of the event's own user (the actor) on the device he
  // named, `actorDevice`, or all of his when he named none (empty). Never
  // fails: an undeliverable message is dropped.
  virtual void BroadcastFileChange(const SyncEvent& event, std::string_view folderID, std::string_view actorDevice) = 0;
};

}  // namespace fernlow::model
