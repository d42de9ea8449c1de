// PendingCreations: the single-request uploads that InitUpload answered
// for a path without a file, remembered until their content arrives. Such
// an upload's identifier names only the folder and path, so without this
// record its completion could not tell a creation that another one
// overtook (whose content must become a conflict copy) from an ordinary
// save (which becomes the next version).
//
// Bounded: at most kMaxEntries records, the oldest forgotten first, and
// none older than the upload lifetime. A forgotten record only means the
// completion is taken as an ordinary save.
//
// Thread-safety: every method may be called from any thread; one mutex
// guards the table and is never held across anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace fernlow::sync {

class PendingCreations {
 public:
  static constexpr size_t kMaxEntries = 100'000;
  static constexpr std::chrono::hours kLifetime{24};

  // Remembers that `userID` was asked to send the content of `uploadID`
  // as a new file.
  void Remember(std::string_view uploadID, std::string_view userID) EXCLUDES(mu_);
  // Whether it was, forgetting the record either way.
  bool Take(std::string_view uploadID, std::string_view userID) EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  static std::string Key(std::string_view uploadID, std::string_view userID);
  void DropStale(Clock::time_point now) REQUIRES(mu_);

  mutable Mutex mu_;
  // Key → when it was remembered; `order` holds the keys oldest first
  // (a key taken or remembered again leaves a stale copy behind, skipped
  // when it comes up).
  std::unordered_map<std::string, Clock::time_point> entries_ GUARDED_BY(mu_);
  std::deque<std::pair<std::string, Clock::time_point>> order_ GUARDED_BY(mu_);
};

}  // namespace fernlow::sync
