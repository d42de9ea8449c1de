#include "auth/rate_limiter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"

namespace fernlow::auth {

namespace {

std::chrono::nanoseconds PositiveOrOneSecond(std::chrono::nanoseconds interval) {
  return interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::seconds(1);
}

}  // namespace

RateLimiter::RateLimiter(int64_t rate, std::chrono::nanoseconds interval, int64_t burst, Clock clock)
    : rate_(rate),
      interval_(PositiveOrOneSecond(interval)),
      burst_(burst),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      cleaner_(kCleanupEvery, [this] { DropIdleBuckets(); }) {
  cleaner_.Start();
}

RateLimiter::~RateLimiter() { Close(); }

RateLimiter::Verdict RateLimiter::Take(std::string_view key) {
  MutexLock lock(mu_);
  auto now = clock_();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  Bucket& b = it->second;

  int64_t whole = (now - b.lastFill) / interval_;
  if (whole > 0 && rate_ > 0) {
    // Saturating: a huge rate or a long pause must not wrap around.
    int64_t refill =
        whole > std::numeric_limits<int64_t>::max() / rate_ ? std::numeric_limits<int64_t>::max() : whole * rate_;
    // min(tokens + refill, burst) without overflow; tokens never exceed burst.
    FERNLOW_DCHECK(b.tokens <= burst_);
    b.tokens = refill >= burst_ - b.tokens ? burst_ : b.tokens + refill;
    b.lastFill = now;
  }
  if (b.tokens > 0) {
    --b.tokens;
    return Verdict{.Allowed = true};
  }
  // Refused: no whole interval has passed since the last refill (or none
  // ever refills). The bucket is full again at the next refill or once the
  // clean-up has dropped it, whichever comes first.
  std::chrono::nanoseconds untilFull = kIdleLimit + kCleanupEvery;
  if (rate_ > 0 && burst_ > 0) untilFull = std::min<std::chrono::nanoseconds>(untilFull, interval_);
  return Verdict{.Allowed = false, .RetryAfter = std::max(untilFull - (now - b.lastFill), std::chrono::nanoseconds(0))};
}

int64_t RetryAfterSeconds(std::chrono::nanoseconds wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::max<int64_t>(seconds, 1);
}

void RateLimiter::DropIdleBuckets() {
  MutexLock lock(mu_);
  auto cutoff = clock_() - kIdleLimit;
  std::erase_if(buckets_, [&](const auto& entry) { return entry.second.lastFill < cutoff; });
}

size_t RateLimiter::BucketCount() const {
  MutexLock lock(mu_);
  return buckets_.size();
}

void RateLimiter::Close() { cleaner_.Stop(); }

std::shared_ptr<RateLimiter> NewRateLimiter(int64_t rate, std::chrono::nanoseconds interval, int64_t burst) {
  return std::make_shared<RateLimiter>(rate, interval, burst);
}

}  // namespace fernlow::auth
