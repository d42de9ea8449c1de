#include "http/router.h"

#include <gtest/gtest.h>

#include "http/reply.h"

namespace fernlow::http {
namespace {

Handler named(std::string name) {
  return [name](Request& req) {
    Response r;
    r.body = name;
    for (const auto& [k, v] : req.params) r.body += " " + k + "=" + v;
    return r;
  };
}

// A middleware that marks the reply, to see which requests passed it.
Middleware mark(std::string tag) {
  return [tag](Handler next) -> Handler {
    return [tag, next](Request& req) {
      Response r = next(req);
      r.headers.add("X-Passed", tag);
      return r;
    };
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET", "/health", named("health"), true);
    Router& folders = router.mount("/api/folders", {mark("api")});
    folders.get("/", named("list"));
    folders.post("/", named("create"));
    folders.get("/{id}/tree", named("tree"));
    folders.put("/{id}", named("update"));
    folders.del("/{id}", named("delete"));
    Router& trash = router.mount("/api/trash", {mark("api")});
    trash.del("/{id}", named("purge"));
    trash.del("/purge", named("purgeExpired"));
    trash.post("/{id}/restore", named("restore"));
    Router& admin = router.mount("/api/admin", {mark("api")});
    admin.use(mark("admin"));
    admin.get("/users", named("users"));
    handler = router.build();
  }

  Response send(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    return handler(req);
  }

  Router router;
  Handler handler;
};

TEST_F(RouterTest, MatchesRoutesAndDecodesParameters) {
  struct Case {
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
    Response r = send(c.method, c.path);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, NotFoundAndTrailingSlashes) {
  for (std::string path : {"/nowhere", "/health/", "/api/folders/x/y", "/api/folders/x/tree/", "/api", "/api/foldersx"}) {
    Response r = send("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Below a mount the group's middlewares run before the 404; elsewhere none.
  EXPECT_EQ(send("GET", "/api/folders/x/y").headers.get("X-Passed"), "api");
  EXPECT_EQ(send("GET", "/nowhere").headers.get("X-Passed"), "");
  Response admin = send("GET", "/api/admin/none");
  EXPECT_EQ(admin.headers.getAll("X-Passed"), (std::vector<std::string_view>{"admin", "api"}));
}

TEST_F(RouterTest, MethodNotAllowedListsEveryRegisteredMethod) {
  Response head = send("HEAD", "/health");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.headers.getAll("Allow"), (std::vector<std::string_view>{"GET"}));
  EXPECT_TRUE(head.body.empty());

  Response post = send("POST", "/api/folders/abc");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.getAll("Allow"), (std::vector<std::string_view>{"PUT", "DELETE"}));

  // A method nobody knows: 405 without Allow, whatever the path.
  for (std::string path : {"/health", "/nowhere"}) {
    Response odd = send("BREW", path);
    EXPECT_EQ(odd.status, 405);
    EXPECT_FALSE(odd.headers.has("Allow"));
  }
}

TEST_F(RouterTest, InlineOnlyForNonBlockingOutcomes) {
  EXPECT_TRUE(router.runsInline("GET", "/health"));
  EXPECT_TRUE(router.runsInline("GET", "/nowhere"));
  EXPECT_TRUE(router.runsInline("HEAD", "/health"));
  EXPECT_FALSE(router.runsInline("GET", "/api/folders"));
  EXPECT_FALSE(router.runsInline("GET", "/api/folders/x/y"));
}

}  // namespace
}  // namespace fernlow::http
