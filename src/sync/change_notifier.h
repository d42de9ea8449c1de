// ChangeNotifier: where the sync service hands a recorded file change so
// that other users' open connections, and the acting user's other devices,
// learn of it at once. It is the one notifier of every use case that logs
// changes (model/change_notifier.h); the WebSocket hub implements it.
#pragma once

#include "model/change_notifier.h"

namespace fernlow::sync {

using ChangeNotifier = model::ChangeNotifier;

}  // namespace fernlow::sync
