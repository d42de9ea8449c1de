// RateLimiter: an in-memory token bucket per key (a client address, a user,
// an e-mail address). A new key starts with `burst` tokens; every whole
// `interval` since its last refill adds `rate` tokens, up to `burst`; each
// allowed call uses one token and a refused call uses none. The time beyond
// the whole intervals is dropped at a refill, so with rate 1 per minute and
// burst 5 a key gets 5 calls at once and then one per full minute.
//
// Buckets not refilled for 10 minutes are dropped by a clean-up pass that a
// background thread runs every 5 minutes; a dropped key starts afresh, full.
// The thread ends when the limiter is closed or destroyed.
//
// Thread-safe: one mutex guards the map and every bucket and is held only
// for map and counter work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/periodic_job.h"
#include "base/string_map.h"

namespace fernlow::auth {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How often the clean-up pass runs, and how long a bucket may go without
  // a refill before the pass drops it.
  static constexpr std::chrono::seconds kCleanupEvery{300};
  static constexpr std::chrono::seconds kIdleLimit{600};

  // Starts the clean-up thread. A rate of zero or less never refills; a
  // burst of zero or less refuses every call. A non-positive interval would
  // make the refill a division by zero and is taken as one second, the
  // fallback the configuration uses for unreadable intervals. `clock` gives
  // the time buckets are measured in (the steady clock when empty); the
  // clean-up thread's own 5-minute wait always runs on real time.
  RateLimiter(int64_t rate, std::chrono::nanoseconds interval, int64_t burst, Clock clock = {});
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The answer to one call for a key: allowed (a token was used), or
  // refused with how long until the key's bucket holds a token again.
  struct Verdict {
    bool Allowed = false;
    std::chrono::nanoseconds RetryAfter{0};  // zero when allowed
  };

  // Whether the key may make one more call now; a token is then used. A
  // refusal waits for the end of the bucket's current interval, or, when
  // sooner (or when the limiter never refills), for the clean-up that
  // drops the bucket: kIdleLimit plus one kCleanupEvery after its last
  // refill at the latest.
  Verdict Take(std::string_view key) EXCLUDES(mu_);
  // Take(key).Allowed.
  bool Allow(std::string_view key) EXCLUDES(mu_) { return Take(key).Allowed; }

  // Ends the clean-up thread and waits for it. Idempotent; Allow keeps
  // working afterwards, only idle buckets are no longer dropped.
  void Close();

  // One clean-up pass now: drops every bucket whose last refill lies more
  // than kIdleLimit in the past. The background thread calls this.
  void DropIdleBuckets() EXCLUDES(mu_);

  // Number of keys with a bucket.
  size_t BucketCount() const EXCLUDES(mu_);

 private:
  struct Bucket {
    int64_t tokens;
    std::chrono::steady_clock::time_point lastFill;  // creation or last refill
  };

  const int64_t rate_;
  const std::chrono::nanoseconds interval_;
  const int64_t burst_;
  const Clock clock_;

  mutable Mutex mu_;
  // Transparent, so Allow looks a key up without building a std::string.
  StringMap<Bucket> buckets_ GUARDED_BY(mu_);

  // Declared last: its thread stops before the buckets it drops go.
  PeriodicJob cleaner_;
};

// A refusal's wait as a Retry-After value: whole seconds, rounded up so
// that a client who waits that long finds his token, and at least 1.
int64_t RetryAfterSeconds(std::chrono::nanoseconds wait);

// A shared limiter, as the middlewares and handlers hold it.
std::shared_ptr<RateLimiter> NewRateLimiter(int64_t rate, std::chrono::nanoseconds interval, int64_t burst);

}  // namespace fernlow::auth
