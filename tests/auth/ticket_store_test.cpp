// The WebSocket ticket store: what a ticket looks like, that it opens once,
// that it expires with its lifetime, and the bounds on live tickets. A
// clock of the test's own moves time.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "auth/ticket_store.h"

namespace fernlow::auth {
namespace {

using std::chrono::seconds;

class TicketStoreTest : public ::testing::Test {
 protected:
  // The default bounds lie above what the tests that use them issue, so only a test that passes
  // its own bounds can hit one.
  TicketStore Store(size_t perUser = 16, size_t total = 10'000) {
    // The clock captures the fixture and reads now_ at each call, so moving now_ ages the tickets
    // a store already holds.
    return TicketStore({.lifetime = seconds(30), .maxPerUser = perUser, .maxTotal = total, .clock = [this] {
                          return std::chrono::steady_clock::time_point(now_);
                        }});
  }
  std::string Issue(TicketStore& store, const std::string& user) {
    auto ticket = store.Issue(user, user + "@example.com");
    EXPECT_TRUE(ticket) << ticket.error().message;
    // After a failure the test goes on with an empty ticket instead of reading a value that is not
    // there. Tests that expect a refusal call store.Issue themselves.
    return ticket.value_or("");
  }
  std::chrono::nanoseconds now_ = seconds(1000);
};

TEST_F(TicketStoreTest, TicketIs43Base64UrlCharactersAndUnique) {
  TicketStore store = Store();
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string ticket = Issue(store, "u1");
    ASSERT_EQ(ticket.size(), 43u) << ticket;
    EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << ticket;
    // insert reports false in second when the ticket is already in the set, that is, on a repeat.
    EXPECT_TRUE(seen.insert(ticket).second) << ticket;
  }
}

TEST_F(TicketStoreTest, RedeemsOnceForItsHolder) {
  TicketStore store = Store();
  const std::string ann = Issue(store, "ann");
  const std::string bob = Issue(store, "bob");

  auto holder = store.Redeem(ann);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->UserID, "ann");
  EXPECT_EQ(holder->Email, "ann@example.com");
  EXPECT_FALSE(store.Redeem(ann)) << "a spent ticket opens nothing";
  // Near misses and strangers: empty, too short, one character more, one less, and a text of the
  // right length and alphabet that was not issued here.
  for (const std::string& unknown : {std::string(), std::string("x"), ann + "x", ann.substr(1), std::string(43, 'A')}) {
    EXPECT_FALSE(store.Redeem(unknown)) << unknown;
  }
  // Failed redemptions spend nobody else's ticket.
  EXPECT_EQ(store.Redeem(bob).value_or(TicketHolder{}).UserID, "bob");
  EXPECT_EQ(store.LiveCount(), 0u);
}

TEST_F(TicketStoreTest, ExpiresAfterItsLifetime) {
  TicketStore store = Store();
  // Issued at 1000 s, this one ends at 1030 s; the later one is issued at 1010 s and ends at 1040
  // s.
  const std::string early = Issue(store, "ann");
  now_ += seconds(10);
  const std::string later = Issue(store, "ann");

  now_ += seconds(20) - std::chrono::nanoseconds(1);  // the first's last instant
  EXPECT_EQ(store.LiveCount("ann"), 2u);
  now_ += std::chrono::nanoseconds(1);
  // At exactly 1030 s the first ticket is gone, so the end of a lifetime is exclusive. The count
  // already leaves it out before anyone tries to redeem it.
  EXPECT_EQ(store.LiveCount("ann"), 1u) << "dropped when its lifetime is up";
  EXPECT_FALSE(store.Redeem(early));
  EXPECT_TRUE(store.Redeem(later));
  const std::string unused = Issue(store, "bob");
  now_ += seconds(30);
  EXPECT_FALSE(store.Redeem(unused));
  EXPECT_EQ(store.LiveCount(), 0u);
}

TEST_F(TicketStoreTest, AUserBeyondHisBoundLosesHisOldest) {
  // With a bound of 3, the fourth and fifth tickets push out the first and second, in order of
  // issue.
  TicketStore store = Store(/*perUser=*/3);
  std::vector<std::string> tickets;
  for (int i = 0; i < 5; ++i) tickets.push_back(Issue(store, "ann"));
  const std::string bobs = Issue(store, "bob");
  EXPECT_EQ(store.LiveCount("ann"), 3u);
  EXPECT_FALSE(store.Redeem(tickets[0]));
  EXPECT_FALSE(store.Redeem(tickets[1]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(store.Redeem(tickets[i])) << i;
  EXPECT_TRUE(store.Redeem(bobs)) << "another user's ticket is never the one dropped";
}

TEST_F(TicketStoreTest, AFullStoreRefusesNewTicketsUntilSomeGo) {
  TicketStore store = Store(/*perUser=*/2, /*total=*/4);
  // After these four calls u1 is at his own bound of 2, u2 and u3 hold one each, and the store is
  // at its total of 4.
  const std::string first = Issue(store, "u1");
  Issue(store, "u1");
  const std::string u2 = Issue(store, "u2");
  Issue(store, "u3");

  auto refused = store.Issue("u4", "u4@example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TooMany);
  EXPECT_EQ(refused.error().message, "too many tickets: at most 4 in all");
  // Only a user at his own bound has a ticket to trade; u2 holds one of two, so his call would
  // need a fifth place.
  EXPECT_FALSE(store.Issue("u2", "u2@example.com")) << "below his own bound, a user takes no other's place";
  // At his own bound a user trades his oldest, so the store stays full.
  EXPECT_TRUE(store.Issue("u1", "u1@example.com"));
  EXPECT_FALSE(store.Redeem(first));
  EXPECT_EQ(store.LiveCount(), 4u);

  // The count drops to 3, u4 brings it back to 4, and u5 is refused again.
  EXPECT_TRUE(store.Redeem(u2));
  EXPECT_TRUE(store.Issue("u4", "u4@example.com")) << "a redemption makes room";
  EXPECT_FALSE(store.Issue("u5", "u5@example.com"));
  now_ += seconds(30);
  // Each ticket goes to a different user, so the per-user bound of 2 cannot drop one and all four
  // places are really needed. An empty address is accepted.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(store.Issue("v" + std::to_string(i), "")) << "expired tickets make room";
  EXPECT_EQ(store.LiveCount(), 4u);
}

}  // namespace
}  // namespace fernlow::auth
