// Maps method and path to a handler. Patterns are literal segments and
// "{name}" parameters, each one path segment; a literal segment wins over a
// parameter. A mount hands every path at or below its prefix to a sub-router
// behind the mount's own middlewares, so a path under the prefix that matches
// nothing still passes those middlewares before its 404. The sub-router's
// "/" route answers the prefix with and without a trailing slash; no other
// route accepts a trailing slash.
//
// Built once before the server starts; read-only and thread-safe afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace fernlow::http {

class Router {
 public:
  // `inlineSafe` routes never block (no database, no disk): the server may
  // run them on its I/O threads instead of handing them to the worker pool.
  void Handle(std::string_view method, std::string_view pattern, Handler handler, bool inlineSafe = false);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Del(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // Middlewares that wrap every route and the not-found/not-allowed replies
  // of this router.
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }

  // A sub-router at `prefix` (for example "/api/folders"), behind `middlewares`.
  Router& Mount(std::string_view prefix, std::vector<Middleware> middlewares = {});

  // Finishes building: composes the middlewares. Call once, before serving.
  Handler Build();

  // True when the request would end in an inline-safe route, or in a
  // not-found reply that no middleware sees.
  bool RunsInline(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string pattern;                // as registered, below the mounts' prefixes
    std::vector<std::string> segments;  // "{name}" marks a parameter
    std::vector<std::pair<std::string, Handler>> methods;
    bool inlineSafe = false;
  };
  struct MountPoint {
    std::string prefix;
    std::vector<Middleware> middlewares;
    std::unique_ptr<Router> router;
    Handler handler;  // set by Build()
  };

  Response Dispatch(Request& req, std::string_view path) const;
  const Route* MatchRoute(std::string_view path, Request* req) const;
  const MountPoint* MatchMount(std::string_view path, std::string_view* rest) const;
  Response Serve(Request& req, std::string_view path) const;

  std::string prefix_;  // the mounts above this router, joined
  std::vector<Route> routes_;
  std::vector<MountPoint> mounts_;
  std::vector<Middleware> middlewares_;
  Handler composed_;
};

// Methods the router knows; any other gets 405 without an Allow header.
bool IsKnownMethod(std::string_view method);

}  // namespace fernlow::http
