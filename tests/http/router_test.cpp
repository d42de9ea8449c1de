/*
 * Builds routers from handlers that report their own name and middlewares that tag the reply, then
 * sends requests straight to the built handler. The body shows which route matched and with which
 * parameters, and the X-Passed headers show which middlewares ran and in what order. RouterTest
 * registers its routes before calling Build, and its tests share that table.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/reply.h"

namespace fernlow::http {
namespace {

Handler Named(std::string name) {
  return [name](Request& req) {
    Response r;
    r.body = name;
    for (const auto& [k, v] : req.params) r.body += " " + k + "=" + v;
    return r;
  };
}

// A middleware that marks the reply, to see which requests passed it.
Middleware Mark(std::string tag) {
  // The outer function receives the next handler and the inner one runs for each request. The tag
  // is added after next returns, so the innermost middleware's tag comes first in the reply.
  return [tag](Handler next) -> Handler {
    return [tag, next](Request& req) {
      Response r = next(req);
      r.headers.Add("X-Passed", tag);
      return r;
    };
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered with a final true, unlike the routes in the groups; the inline test expects this
    // one to run inline.
    router_.Handle("GET", "/health", Named("health"), true);
    Router& folders = router_.Mount("/api/folders", {Mark("api")});
    folders.Get("/", Named("list"));
    folders.Post("/", Named("create"));
    folders.Get("/{id}/tree", Named("tree"));
    folders.Put("/{id}", Named("update"));
    folders.Del("/{id}", Named("delete"));
    Router& trash = router_.Mount("/api/trash", {Mark("api")});
    trash.Del("/{id}", Named("purge"));
    // Registered after "/{id}" on purpose to the test: the literal segment must win whatever the
    // order of registration.
    trash.Del("/purge", Named("purgeExpired"));
    trash.Post("/{id}/restore", Named("restore"));
    Router& admin = router_.Mount("/api/admin", {Mark("api")});
    // Adds to the middleware given at the mount and runs inside it, which is why an admin reply
    // lists "admin" before "api".
    admin.Use(Mark("admin"));
    admin.Get("/users", Named("users"));
    handler_ = router_.Build();
  }

  Response Send(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    return handler_(req);
  }

  Router router_;
  Handler handler_;
};

TEST(RouterRouteTest, TheMatchedRouteIsNamedWithItsMountPrefixes) {
  Router root;
  auto echo = [](Request& req) {
    Response r;
    // Returns the route pattern and not the path: "/api/files/7/content" must give
    // "/api/files/{id}/content", with the mount prefix included.
    r.body = req.route;
    return r;
  };
  root.Get("/health", echo);
  root.Mount("/api/files").Get("/{id}/content", echo);
  Handler h = root.Build();
  for (auto [path, route] : {std::pair{"/health", "/health"}, {"/api/files/7/content", "/api/files/{id}/content"}}) {
    Request req;
    req.method = "GET";
    req.path = path;
    EXPECT_EQ(h(req).body, route);
  }
}

TEST_F(RouterTest, MatchesRoutesAndDecodesParameters) {
  struct Case {
    // A group's root matches with and without a trailing slash. Paths are split before decoding:
    // "a%20b%2Fc" stays one segment and becomes "a b/c", while decoding first would give two
    // segments and miss "/{id}".
    std::string method, path, body;
  } cases[] = {
      {"GET", "/health", "health"},
      {"GET", "/api/folders", "list"},
      {"GET", "/api/folders/", "list"},
      {"POST", "/api/folders", "create"},
      {"GET", "/api/folders/abc/tree", "tree id=abc"},
      {"PUT", "/api/folders/a%20b%2Fc", "update id=a b/c"},
      {"DELETE", "/api/trash/purge", "purgeExpired"},
      {"DELETE", "/api/trash/x1", "purge id=x1"},
      {"POST", "/api/trash/purge/restore", "restore id=purge"},
  };
  for (const auto& c : cases) {
    Response r = Send(c.method, c.path);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, NotFoundAndTrailingSlashes) {
  // A trailing slash is not ignored below a group's root or outside a group, and a prefix matches
  // whole segments only, so "/api/foldersx" is not under "/api/folders".
  for (std::string path :
       {"/nowhere", "/health/", "/api/folders/x/y", "/api/folders/x/tree/", "/api", "/api/foldersx"}) {
    Response r = Send("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Below a mount the group's middlewares run before the 404; elsewhere none.
  EXPECT_EQ(Send("GET", "/api/folders/x/y").headers.Get("X-Passed"), "api");
  EXPECT_EQ(Send("GET", "/nowhere").headers.Get("X-Passed"), "");
  Response admin = Send("GET", "/api/admin/none");
  EXPECT_EQ(admin.headers.GetAll("X-Passed"), (std::vector<std::string_view>{"admin", "api"}));
}

TEST_F(RouterTest, MethodNotAllowedListsEveryRegisteredMethod) {
  // A GET route does not answer HEAD: the reply is 405 and has no body.
  Response head = Send("HEAD", "/health");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.headers.GetAll("Allow"), (std::vector<std::string_view>{"GET"}));
  EXPECT_TRUE(head.body.empty());

  Response post = Send("POST", "/api/folders/abc");
  EXPECT_EQ(post.status, 405);
  // The methods are compared in order, PUT before DELETE, as they were registered.
  EXPECT_EQ(post.headers.GetAll("Allow"), (std::vector<std::string_view>{"PUT", "DELETE"}));

  // A method nobody knows: 405 without Allow, whatever the path.
  for (std::string path : {"/health", "/nowhere"}) {
    Response odd = Send("BREW", path);
    EXPECT_EQ(odd.status, 405);
    EXPECT_FALSE(odd.headers.Has("Allow"));
  }
}

TEST_F(RouterTest, InlineOnlyForNonBlockingOutcomes) {
  EXPECT_TRUE(router_.RunsInline("GET", "/health"));
  EXPECT_TRUE(router_.RunsInline("GET", "/nowhere"));
  EXPECT_TRUE(router_.RunsInline("HEAD", "/health"));
  EXPECT_FALSE(router_.RunsInline("GET", "/api/folders"));
  // This ends in a 404 too, but the group's middlewares run first, so it may not run inline as
  // "/nowhere" does.
  EXPECT_FALSE(router_.RunsInline("GET", "/api/folders/x/y"));
}

}  // namespace
}  // namespace fernlow::http
