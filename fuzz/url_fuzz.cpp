// Request targets as they come off the wire: the query string's
// percent-decoding and lookup, and the router's matching of paths and
// methods with the percent-decoding of path parameters. Every request ends in
// a handler, a 404 or a 405, and a query parameter that is absent reads as "".
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/message.h"
#include "http/reply.h"
#include "http/router.h"

namespace {

using namespace fernlow::http;

Handler echo(std::string name) {
  return [name](Request& req) {
    for (const auto& [key, value] : req.params) {
      FUZZ_CHECK(!key.empty() && !value.empty(), name + " got an empty parameter " + key);
    }
    Response r;
    r.body = name;
    return r;
  };
}

Middleware pass() {
  return [](Handler next) -> Handler { return [next](Request& req) { return next(req); }; };
}

// A table shaped like the server's: literal and parameter segments, mounts
// with and without middlewares, nested mounts, a root route.
struct Table {
  Router router;
  Handler handler;
};

Table& table() {
  static Table t = [] {
    Table made;
    Router& r = made.router;
    r.handle("GET", "/health", echo("health"), true);
    r.get("/s/{token}", echo("share"));
    r.get("/s/{token}/download/{path}", echo("shareFile"));
    Router& folders = r.mount("/api/folders", {pass()});
    folders.get("/", echo("list"));
    folders.post("/", echo("create"));
    folders.get("/{id}", echo("get"));
    folders.put("/{id}", echo("update"));
    folders.del("/{id}", echo("delete"));
    folders.get("/{id}/tree", echo("tree"));
    folders.get("/{id}/files/{fileId}", echo("file"));
    folders.get("/shared/{id}", echo("shared"));
    Router& trash = r.mount("/api/trash");
    trash.del("/{id}", echo("purge"));
    trash.del("/purge", echo("purgeExpired"));
    trash.post("/{id}/restore", echo("restore"));
    Router& admin = r.mount("/api/admin", {pass()});
    admin.use(pass());
    admin.get("/users", echo("users"));
    Router& groups = admin.mount("/groups");
    groups.get("/{id}/members/{userId}", echo("member"));
    return made;
  }();
  static const bool built = (t.handler = t.router.build(), true);
  (void)built;
  return t;
}

constexpr std::array<const char*, 11> kMethods = {"GET",  "HEAD",  "POST", "PUT",   "PATCH", "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "get", "BREW"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Request req;
  req.method = in.PickValueInArray(kMethods);
  if (in.ConsumeBool()) req.method = in.ConsumeRandomLengthString(12);
  const std::string name = in.ConsumeRandomLengthString(32);
  req.path = in.ConsumeRandomLengthString(256);
  req.rawQuery = in.ConsumeRemainingBytesAsString();

  const bool has = req.hasQuery(name);
  const std::string value = req.query(name);
  FUZZ_CHECK(has || value.empty(), "absent parameter " + name + " read as " + value);

  Table& t = table();
  // The server asks this before it hands the request to the router.
  (void)t.router.runsInline(req.method, req.path);
  Response reply = t.handler(req);
  FUZZ_CHECK(reply.status == 200 || reply.status == 404 || reply.status == 405,
             "status " + std::to_string(reply.status) + " for " + req.method + " " + req.path);
  if (reply.status == 405 && isKnownMethod(req.method)) {
    FUZZ_CHECK(!reply.headers.getAll("Allow").empty(), "405 without Allow for " + req.path);
  }
  return 0;
}
