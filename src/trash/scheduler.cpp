/*
 * Runs one purge and returns normally even when it fails, so the error goes no further than the
 * log.
 */
#include "trash/scheduler.h"

#include "base/log.h"

namespace fernlow::trash {

void Scheduler::RunOnce() {
  auto purged = purger_.PurgeExpired();
  if (!purged) {
    Logf("[trash-scheduler] purge error: {}", purged.error().message);
  } else if (*purged > 0) {
    Logf("[trash-scheduler] purged {} expired items", *purged);
  }
}

}  // namespace fernlow::trash
