// Device IDs: which texts name a device, and the middleware that takes one
// from the X-Device-ID header into the request context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/device_id.h"

namespace fernlow::auth {
namespace {

// The rows mark the edges of the rule: 1 and 64 characters pass, 0 and 65 do not. Letters, digits,
// '-', '_' and '.' are taken; a space, '/', ':', '%', control characters and accented letters are
// refused, so "a%20b" is judged as written and not decoded first.
TEST(DeviceIDTest, OneTo64CharactersOfTheSafeSet) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"laptop", true},
      {"Phone-2.home_office", true},
      {"0123456789", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"my phone", false},
      {"a/b", false},
      {"a:b", false},
      {"télé", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a%20b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDeviceID(c.id), c.valid) << '"' << c.id << '"';
}

TEST(DeviceIDTest, MiddlewareStoresAValidHeaderAndRefusesOthers) {
  int calls = 0;
  // The body echoes what GetActor reads back from the request, so "u1|tablet" shows that the
  // header value reached the context.
  http::Handler guarded = DeviceIDMiddleware()([&calls](http::Request& req) {
    ++calls;
    http::Response r;
    model::Actor actor = GetActor(req);
    r.body = actor.UserID + "|" + actor.DeviceID;
    return r;
  });
  const std::string refused = "{\"error\":\"invalid device id\"}\n";
  struct Case {
    // An empty list sends no header at all and passes with an empty device ID, while {""} sends an
    // empty value and is refused. Two values are refused even when they are equal.
    std::vector<std::string> headers;  // values of X-Device-ID, in order
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{}, 200, "u1|"},
      {{"tablet"}, 200, "u1|tablet"},
      {{std::string(64, 'd')}, 200, "u1|" + std::string(64, 'd')},
      {{""}, 400, refused},
      {{"two words"}, 400, refused},
      {{std::string(65, 'd')}, 400, refused},
      {{"a", "a"}, 400, refused},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.context["user_id"] = "u1";
    for (const auto& value : c.headers) req.headers.Add("X-Device-ID", value);
    // The counter runs on across the cases, so the difference shows whether this request got
    // through to the handler.
    const int before = calls;
    http::Response r = guarded(req);
    EXPECT_EQ(r.status, c.status) << c.headers.size();
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0);
  }
}

}  // namespace
}  // namespace fernlow::auth
