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

Handler Echo(std::string name) {
  return [name](Request& req) {
    for (const auto& [key, value] : req.params) {
      FUZZ_CHECK(!key.empty() && !value.empty(), name + " got an empty parameter " + key);
    }
    Response r;
    r.body = name;
    return r;
  };
}

Middleware Pass() {
  return [](Handler next) -> Handler { return [next](Request& req) { return next(req); }; };
}

// A table shaped like the server's: literal and parameter segments, mounts
// with and without middlewares, nested mounts, a root route.
struct Table {
  Router router;
  Handler handler;
};

Table& SharedTable() {
  static Table t = [] {
    Table made;
    Router& r = made.router;
    r.Handle("GET", "/health", Echo("health"), true);
    r.Get("/s/{token}", Echo("share"));
    r.Get("/s/{token}/download/{path}", Echo("shareFile"));
    Router& folders = r.Mount("/api/folders", {Pass()});
    folders.Get("/", Echo("list"));
    folders.Post("/", Echo("create"));
    folders.Get("/{id}", Echo("get"));
    folders.Put("/{id}", Echo("update"));
    folders.Del("/{id}", Echo("delete"));
    folders.Get("/{id}/tree", Echo("tree"));
    folders.Get("/{id}/files/{fileId}", Echo("file"));
    folders.Get("/shared/{id}", Echo("shared"));
    Router& trash = r.Mount("/api/trash");
    trash.Del("/{id}", Echo("purge"));
    trash.Del("/purge", Echo("purgeExpired"));
    trash.Post("/{id}/restore", Echo("restore"));
    Router& admin = r.Mount("/api/admin", {Pass()});
    admin.Use(Pass());
    admin.Get("/users", Echo("users"));
    Router& groups = admin.Mount("/groups");
    groups.Get("/{id}/members/{userId}", Echo("member"));
    return made;
  }();
  static const bool built = (t.handler = t.router.Build(), true);
  (void)built;
  return t;
}

constexpr std::array<const char*, 11> kMethods = {"GET",     "HEAD",    "POST",  "PUT", "PATCH", "DELETE",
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

  const bool has = req.HasQuery(name);
  const std::string value = req.Query(name);
  FUZZ_CHECK(has || value.empty(), "absent parameter " + name + " read as " + value);

  Table& t = SharedTable();
  // The server asks this before it hands the request to the router.
  (void)t.router.RunsInline(req.method, req.path);
  Response reply = t.handler(req);
  FUZZ_CHECK(reply.status == 200 || reply.status == 404 || reply.status == 405,
             "status " + std::to_string(reply.status) + " for " + req.method + " " + req.path);
  if (reply.status == 405 && IsKnownMethod(req.method)) {
    FUZZ_CHECK(!reply.headers.GetAll("Allow").empty(), "405 without Allow for " + req.path);
  }
  return 0;
}
