// The token check and the two request limits, driven as the route table
// installs them: a middleware wrapped around a handler that records what it
// saw.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/rate_limit_middleware.h"
#include "auth/token.h"
#include "auth/token_middleware.h"

namespace fernlow::auth {
namespace {

// The handler behind the middleware: counts its calls and answers with the
// caller it found in the context.
struct Recorder {
  int calls = 0;
  http::Handler Handler() {
    // The returned handler keeps a pointer to this Recorder, so the Recorder must outlive each
    // middleware chain built on it.
    return [this](http::Request& req) {
      ++calls;
      http::Response r;
      // Either half is empty when its context entry is unset, so an anonymous call is answered
      // with a lone bar.
      r.body = GetUserID(req) + "|" + std::string(req.ContextValue("user_email"));
      return r;
    };
  }
};

// The prefix is matched byte for byte, with its case and its single space, and what follows is
// returned untrimmed. "Bearer " therefore gives an empty token, while "Bearer" gives none; the
// middleware answers the first as an invalid token and the second as a bad format.
TEST(BearerTokenTest, TokenAfterExactPrefix) {
  struct Case {
    std::string_view authorization;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"Bearer ", ""},
      {"Bearer  abc", " abc"},
      {"Bearer abc ", "abc "},
      {"Bearer Bearer abc", "Bearer abc"},
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"bearer abc", std::nullopt},
      {"BEARER abc", std::nullopt},
      {" Bearer abc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerToken(c.authorization), c.token) << '"' << c.authorization << '"';
}

TEST(TokenMiddlewareTest, RepliesAndCallerContext) {
  // The codec's clock reads this variable by reference, so adding to it later moves time for
  // tokens already issued.
  int64_t now = 1'700'000'000;
  auto codec = std::make_shared<const TokenCodec>(
      "secret-1", [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
  const std::string token = codec->GenerateToken("user-42", "u42@example.com").value();
  // Same user and address but another secret, so the signature is what sets it apart from the
  // accepted token.
  const std::string foreign = TokenCodec("secret-2").GenerateToken("user-42", "u42@example.com").value();
  Recorder next;
  http::Handler guarded = TokenMiddleware(codec)(next.Handler());

  const std::string missing = "{\"error\":\"missing authorization header\"}\n";
  const std::string format = "{\"error\":\"invalid authorization format\"}\n";
  const std::string invalid = "{\"error\":\"invalid or expired token\"}\n";
  struct Case {
    std::optional<std::string> header;  // absent when empty
    int status;
    std::string body;
  };
  // The three refusals follow the order of the checks: no header or an empty one, then a wrong
  // prefix, then a token that does not validate. A second space after "Bearer" passes the prefix
  // check and becomes part of the token, hence "invalid" and not "format".
  const std::vector<Case> cases = {
      {std::nullopt, 401, missing},
      {"", 401, missing},
      {"bearer " + token, 401, format},
      {"BEARER " + token, 401, format},
      {"Bearer", 401, format},
      {"Basic dXNlcjpwYXNz", 401, format},
      {" Bearer " + token, 401, format},
      {"Bearer ", 401, invalid},
      {"Bearer  " + token, 401, invalid},
      {"Bearer " + token + " ", 401, invalid},
      {"Bearer " + foreign, 401, invalid},
      {"Bearer not.a.token", 401, invalid},
      {"Bearer " + token, 200, "user-42|u42@example.com"},
  };
  for (const auto& c : cases) {
    http::Request req;
    if (c.header) req.headers.Add("Authorization", *c.header);
    int before = next.calls;
    http::Response r = guarded(req);
    EXPECT_EQ(r.status, c.status) << "header: " << c.header.value_or("<none>");
    EXPECT_EQ(r.body, c.body) << "header: " << c.header.value_or("<none>");
    EXPECT_EQ(next.calls - before, c.status == 200 ? 1 : 0);
    if (c.status == 401) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // Only the first Authorization value counts.
  http::Request twice;
  // The usable token is in the second value; the format error shows that the middleware does not
  // search on for it.
  twice.headers.Add("Authorization", "Token x");
  twice.headers.Add("Authorization", "Bearer " + token);
  EXPECT_EQ(guarded(twice).body, format);

  // One second before exp the token is accepted, at exp refused.
  now += 604800 - 1;
  // The token was issued at 1,700,000,000 and lives 604,800 seconds, which is 7 days. The clock
  // now stands at 1,700,604,799, and the step below brings it to exp itself, 1,700,604,800.
  http::Request late;
  late.headers.Add("Authorization", "Bearer " + token);
  EXPECT_EQ(guarded(late).status, 200);
  now += 1;
  EXPECT_EQ(guarded(late).body, invalid);
}

// Unset and empty look the same to a caller of these accessors, so code that needs a user has to
// treat "" as nobody.
TEST(RequestContextTest, AccessorsGiveEmptyTextWhenUnset) {
  http::Request req;
  EXPECT_EQ(GetUserID(req), "");
  EXPECT_EQ(GetClientIP(req), "");
  req.context["client_ip"] = "2001:db8::1";
  req.context["user_id"] = "u";
  EXPECT_EQ(GetClientIP(req), "2001:db8::1");
  EXPECT_EQ(GetUserID(req), "u");
}

http::Request FromPeer(std::string remoteAddr, std::string clientIP) {
  http::Request req;
  req.remoteAddr = std::move(remoteAddr);
  // An empty clientIP leaves the entry out altogether, which makes the middleware fall back to the
  // peer address.
  if (!clientIP.empty()) req.context["client_ip"] = std::move(clientIP);
  return req;
}

// A clock that stands still: a refusal's wait is then the whole interval.
RateLimiter::Clock StoppedClock() {
  // With time fixed no bucket refills either, so a key gets exactly its burst of calls for the
  // whole test.
  return [] { return std::chrono::steady_clock::time_point(); };
}

TEST(RateLimitMiddlewareTest, KeyedByClientAddressElsePeer) {
  auto limiter = std::make_shared<RateLimiter>(1, std::chrono::minutes(1), 2, StoppedClock());
  Recorder next;
  http::Handler limited = RateLimitMiddleware(limiter)(next.Handler());
  // Taking the request by value gives the handler the lvalue it needs, so temporaries from
  // FromPeer can be passed in.
  auto status = [&](http::Request req) { return limited(req).status; };

  // Two connections of one client (different ports) share its bucket.
  EXPECT_EQ(status(FromPeer("192.0.2.7:5000", "192.0.2.7")), 200);
  EXPECT_EQ(status(FromPeer("192.0.2.7:5001", "192.0.2.7")), 200);
  http::Request third = FromPeer("192.0.2.7:5002", "192.0.2.7");
  http::Response refused = limited(third);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many requests\"}\n");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  // Without a stored client address the peer address is the key, its port
  // dropped: a new connection is no new bucket.
  EXPECT_EQ(status(FromPeer("198.51.100.1:5003", "")), 200);
  EXPECT_EQ(status(FromPeer("198.51.100.1:5004", "")), 200);
  EXPECT_EQ(status(FromPeer("198.51.100.1:5005", "")), 429);
  // IPv6 clients share the bucket of their /64.
  EXPECT_EQ(status(FromPeer("[2001:db8:0:1::a]:1", "2001:db8:0:1::a")), 200);
  EXPECT_EQ(status(FromPeer("[2001:db8:0:1::b]:1", "2001:db8:0:1::b")), 200);
  // This address differs from the two before it only in its lower 64 bits, so it finds their
  // bucket empty; the next one differs in the upper half and gets a bucket of its own.
  EXPECT_EQ(status(FromPeer("[2001:db8:0:1:ffff::c]:1", "2001:db8:0:1:ffff::c")), 429);
  EXPECT_EQ(status(FromPeer("[2001:db8:0:2::a]:1", "2001:db8:0:2::a")), 200);
  EXPECT_EQ(next.calls, 7);
  EXPECT_EQ(limiter->BucketCount(), 4u);
}

// Different spellings of one client must give one key, or it would gain a fresh burst with each
// spelling: ports and brackets go, an IPv4-mapped address becomes plain IPv4, and hex digits are
// lowered. An address with a zone and text that is no address are kept as they are.
TEST(RateLimitMiddlewareTest, ClientAddressKeys) {
  struct Case {
    std::string address, key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.7:8080", "192.0.2.7"},
      {"192.0.2.8", "192.0.2.8"},  // IPv4 stays per address
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:443", "192.0.2.7"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
      {"[2001:db8:0:1::2]:8080", "2001:db8:0:1::/64"},
      {"2001:DB8:0:2::1", "2001:db8:0:2::/64"},
      {"2001:db8:aaaa:bbbb:1:2:3:4", "2001:db8:aaaa:bbbb::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddressKey(c.address), c.key) << c.address;
}

TEST(RateLimitMiddlewareTest, KeyedByUserAnonymousCallsPassFree) {
  auto limiter = std::make_shared<RateLimiter>(1, std::chrono::minutes(1), 1, StoppedClock());
  Recorder next;
  http::Handler limited = UserRateLimitMiddleware(limiter)(next.Handler());

  http::Request anonymous;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limited(anonymous).status, 200);
  anonymous.context["user_id"] = "";
  EXPECT_EQ(limited(anonymous).status, 200);
  // Anonymous calls make no bucket at all, so they share no limit and cannot use up anyone's
  // tokens.
  EXPECT_EQ(limiter->BucketCount(), 0u);

  http::Request alice, bob;
  alice.context["user_id"] = "alice";
  bob.context["user_id"] = "bob";
  EXPECT_EQ(limited(alice).status, 200);
  http::Response refused = limited(alice);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many requests\"}\n");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  // This is bob's first call and spends his only token, so it has to come before the 429 check. It
  // also shows that a reply that was let through carries no Retry-After.
  EXPECT_FALSE(limited(bob).headers.Has("Retry-After"));
  EXPECT_EQ(limited(bob).status, 429);
  // Four anonymous calls, one of alice's and one of bob's; the refused ones never reach the
  // handler.
  EXPECT_EQ(next.calls, 6);
}

}  // namespace
}  // namespace fernlow::auth
