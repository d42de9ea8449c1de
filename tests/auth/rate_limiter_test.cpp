#include "auth/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fernlow::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A steady clock that moves only when the test says so.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  RateLimiter::Clock Fn() const {
    return [n = ns] { return std::chrono::steady_clock::time_point(nanoseconds(n->load())); };
  }
  void Advance(nanoseconds d) const { ns->fetch_add(d.count()); }
};

int AllowMany(RateLimiter& limiter, std::string_view key, int calls) {
  int allowed = 0;
  for (int i = 0; i < calls; ++i) allowed += limiter.Allow(key) ? 1 : 0;
  return allowed;
}

// Each step advances the clock and then makes `calls` calls for one key.
struct Step {
  nanoseconds advance;
  int calls;
  int allowed;
};

struct Scenario {
  std::string name;
  int64_t rate;
  nanoseconds interval;
  int64_t burst;
  std::vector<Step> steps;
};

class RateLimiterScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RateLimiterScenarioTest, AllowsExactlyAsTheBucketSays) {
  const Scenario& s = GetParam();
  FakeClock clock;
  RateLimiter limiter(s.rate, s.interval, s.burst, clock.Fn());
  for (size_t i = 0; i < s.steps.size(); ++i) {
    clock.Advance(s.steps[i].advance);
    EXPECT_EQ(AllowMany(limiter, "key", s.steps[i].calls), s.steps[i].allowed) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RateLimiterScenarioTest,
    ::testing::Values(
        // A new key: burst calls, then one per whole interval, at most burst.
        Scenario{"login_defaults",
                 1,
                 minutes(1),
                 5,
                 {{seconds(0), 6, 5},
                  {minutes(1) - nanoseconds(1), 1, 0},
                  {nanoseconds(1), 2, 1},
                  {minutes(3), 5, 3},
                  {minutes(60), 9, 5}}},
        // 150 calls within one second at 10 per second, burst 100.
        Scenario{"api_defaults",
                 10,
                 seconds(1),
                 100,
                 {{seconds(0), 150, 100}, {milliseconds(999), 1, 0}, {milliseconds(1), 11, 10}}},
        // Time beyond the whole intervals is dropped at a refill: after 90 s
        // the next token is due 60 s later, not 30 s later.
        Scenario{"remainder_dropped",
                 1,
                 minutes(1),
                 2,
                 {{seconds(0), 2, 2}, {seconds(90), 1, 1}, {seconds(30), 1, 0}, {seconds(30), 1, 1}}},
        // Refused calls use nothing: hammering an empty bucket does not
        // delay the next refill.
        Scenario{
            "refusals_cost_nothing", 2, seconds(10), 2, {{seconds(0), 2, 2}, {seconds(9), 50, 0}, {seconds(1), 3, 2}}},
        Scenario{"zero_burst_refuses_all", 5, seconds(1), 0, {{seconds(0), 3, 0}, {seconds(10), 3, 0}}},
        Scenario{"negative_burst_refuses_all", 5, seconds(1), -3, {{seconds(0), 3, 0}, {seconds(10), 3, 0}}},
        Scenario{"zero_rate_never_refills", 0, seconds(1), 3, {{seconds(0), 4, 3}, {seconds(500), 3, 0}}},
        Scenario{"negative_rate_never_refills", -2, seconds(1), 3, {{seconds(0), 4, 3}, {seconds(500), 3, 0}}},
        // A non-positive interval is taken as one second.
        Scenario{"zero_interval_is_one_second",
                 1,
                 nanoseconds(0),
                 1,
                 {{seconds(0), 2, 1}, {milliseconds(999), 1, 0}, {milliseconds(1), 1, 1}}},
        // A huge rate saturates instead of wrapping around.
        Scenario{"huge_rate_saturates",
                 std::numeric_limits<int64_t>::max(),
                 seconds(1),
                 4,
                 {{seconds(0), 4, 4}, {seconds(3), 6, 4}}}),
    [](const auto& info) { return info.param.name; });

// A refusal tells how long until the key's bucket holds a token: the rest
// of its interval, or, for a limiter that never refills, until the
// clean-up has dropped the bucket at the latest (10 + 5 minutes after its
// last refill); an interval longer than that is cut to it.
TEST(RateLimiterTest, ARefusalTellsWhenTheNextTokenComes) {
  struct Case {
    const char* name;
    int64_t rate;
    nanoseconds interval;
    int64_t burst;
    nanoseconds sinceFirst;  // from the first call to the refused one
    nanoseconds retryAfter;
  };
  const Case cases[] = {
      {"at once", 1, minutes(1), 1, seconds(0), minutes(1)},
      {"later in the interval", 1, minutes(1), 1, seconds(45), seconds(15)},
      {"a fraction left", 10, seconds(1), 1, milliseconds(999), milliseconds(1)},
      {"no refill", 0, seconds(1), 1, minutes(3), minutes(12)},
      {"no burst", 5, seconds(1), 0, seconds(0), minutes(15)},
      {"interval beyond the clean-up", 1, minutes(60), 1, minutes(1), minutes(14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimiter limiter(c.rate, c.interval, c.burst, clock.Fn());
    if (c.burst > 0) {
      RateLimiter::Verdict first = limiter.Take("key");
      EXPECT_TRUE(first.Allowed);
      EXPECT_EQ(first.RetryAfter, nanoseconds(0));
    }
    clock.Advance(c.sinceFirst);
    RateLimiter::Verdict refused = limiter.Take("key");
    EXPECT_FALSE(refused.Allowed);
    EXPECT_EQ(refused.RetryAfter, c.retryAfter);
  }
}

TEST(RateLimiterTest, RetryAfterIsWholeSecondsRoundedUpAndAtLeastOne) {
  const std::pair<nanoseconds, int64_t> cases[] = {
      {nanoseconds(0), 1},
      {nanoseconds(1), 1},
      {milliseconds(999), 1},
      {seconds(1), 1},
      {seconds(1) + nanoseconds(1), 2},
      {milliseconds(59500), 60},
      {minutes(15), 900},
  };
  for (const auto& [wait, header] : cases) EXPECT_EQ(RetryAfterSeconds(wait), header) << wait.count();
}

TEST(RateLimiterTest, KeysHaveTheirOwnBuckets) {
  FakeClock clock;
  RateLimiter limiter(1, minutes(1), 2, clock.Fn());
  EXPECT_EQ(AllowMany(limiter, "a@example.com", 3), 2);
  EXPECT_EQ(AllowMany(limiter, "b@example.com", 3), 2);
  EXPECT_EQ(AllowMany(limiter, "", 3), 2);
  EXPECT_EQ(limiter.BucketCount(), 3u);
}

TEST(RateLimiterTest, CleanupDropsBucketsIdleForMoreThanTenMinutes) {
  FakeClock clock;
  RateLimiter limiter(1, minutes(1), 3, clock.Fn());
  EXPECT_EQ(AllowMany(limiter, "idle", 3), 3);
  clock.Advance(minutes(5));
  EXPECT_EQ(AllowMany(limiter, "refilled", 3), 3);
  clock.Advance(minutes(4));
  EXPECT_EQ(AllowMany(limiter, "refilled", 1), 1);  // a refill: its time moves to now
  clock.Advance(minutes(1));

  // "idle" was made exactly 10 minutes ago: not yet more than the limit.
  limiter.DropIdleBuckets();
  EXPECT_EQ(limiter.BucketCount(), 2u);
  clock.Advance(nanoseconds(1));
  limiter.DropIdleBuckets();
  EXPECT_EQ(limiter.BucketCount(), 1u);
  // The key's next call finds a full bucket again.
  EXPECT_EQ(AllowMany(limiter, "idle", 4), 3);
  EXPECT_EQ(limiter.BucketCount(), 2u);
}

TEST(RateLimiterTest, CloseStopsTheCleanupAndKeepsAllowWorking) {
  auto limiter = NewRateLimiter(1, seconds(1), 1);
  limiter->Close();
  limiter->Close();
  EXPECT_TRUE(limiter->Allow("k"));
  EXPECT_FALSE(limiter->Allow("k"));
  // Destroying a limiter whose thread still waits must not wait 5 minutes;
  // the test would hang here if it did.
  auto other = NewRateLimiter(1, seconds(1), 1);
  other.reset();
}

TEST(RateLimiterTest, ConcurrentCallersShareOneBucket) {
  RateLimiter limiter(0, seconds(1), 1000);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { allowed += AllowMany(limiter, "shared", 300); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 1000);
}

}  // namespace
}  // namespace fernlow::auth
