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
  void handle(std::string_view method, std::string_view pattern, Handler handler, bool inlineSafe = false);
  void get(std::string_view pattern, Handler h) { handle("GET", pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { handle("POST", pattern, std::move(h)); }
  void put(std::string_view pattern, Handler h) { handle("PUT", pattern, std::move(h)); }
  void del(std::string_view pattern, Handler h) { handle("DELETE", pattern, std::move(h)); }

  // Middlewares that wrap every route and the not-found/not-allowed replies
  // of this router.
  void use(Middleware m) { middlewares_.push_back(std::move(m)); }

  // A sub-router at `prefix` (for example "/api/folders"), behind `middlewares`.
  Router& mount(std::string_view prefix, std::vector<Middleware> middlewares = {});

  // Finishes building: composes the middlewares. Call once, before serving.
  Handler build();

  // True when the request would end in an inline-safe route, or in a
  // not-found reply that no middleware sees.
  bool runsInline(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // "{name}" marks a parameter
    std::vector<std::pair<std::string, Handler>> methods;
    bool inlineSafe = false;
  };
  struct Mount {
    std::string prefix;
    std::vector<Middleware> middlewares;
    std::unique_ptr<Router> router;
    Handler handler;  // set by build()
  };

  Response dispatch(Request& req, std::string_view path) const;
  const Route* matchRoute(std::string_view path, Request* req) const;
  const Mount* matchMount(std::string_view path, std::string_view* rest) const;
  Response serve(Request& req, std::string_view path) const;

  std::vector<Route> routes_;
  std::vector<Mount> mounts_;
  std::vector<Middleware> middlewares_;
  Handler composed_;
};

// Methods the router knows; any other gets 405 without an Allow header.
bool isKnownMethod(std::string_view method);

}  // namespace fernlow::http
