/*
 * Finds the handler for a request by splitting the path at its slashes and comparing the pieces
 * with the registered routes; when none fits, the rest of the path goes to the mounted sub-router
 * with the longest matching prefix. Registration fills the lists, and Build then composes the
 * middlewares from the sub-routers upwards, so mounts and middlewares must be in place before it
 * runs. Serving only reads the lists and records the route, parameters and remaining path in the
 * request.
 */
#include "http/router.h"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <array>

#include "http/reply.h"

namespace fernlow::http {

namespace {

// Gives at least one segment: "/" yields one empty segment, "/a/b" yields "a" and "b", and "/a/"
// yields "a" and an empty one, which is why a trailing slash makes a different path. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsParam(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Percent-decodes one path segment; a malformed escape keeps the raw text.
std::string DecodeSegment(std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return std::string(raw);
  return pct->decode();
}

// Whether a route's pattern fits the path's segments, parameters taking any
// non-empty segment.
bool Fits(const std::vector<std::string>& pattern, const std::vector<std::string_view>& segments) {
  if (pattern.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (IsParam(pattern[i]) ? segments[i].empty() : pattern[i] != segments[i]) return false;
  }
  return true;
}

}  // namespace

bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                               "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler, bool inlineSafe) {
  std::vector<std::string> segments;
  for (auto s : SplitSegments(pattern)) segments.emplace_back(s);
  for (auto& r : routes_) {
    if (r.segments == segments) {
      r.methods.emplace_back(method, std::move(handler));
      // The flag belongs to the path, not the method: one method that may block sends them all to
      // the workers.
      r.inlineSafe = r.inlineSafe && inlineSafe;
      return;
    }
  }
  Route r;
  r.pattern = prefix_ + std::string(pattern);
  r.segments = std::move(segments);
  r.methods.emplace_back(method, std::move(handler));
  r.inlineSafe = inlineSafe;
  routes_.push_back(std::move(r));
}

Router& Router::Mount(std::string_view prefix, std::vector<Middleware> middlewares) {
  MountPoint m;
  m.prefix = std::string(prefix);
  m.middlewares = std::move(middlewares);
  // Held by pointer so that the reference returned here stays valid when later mounts make the
  // list grow.
  m.router = std::make_unique<Router>();
  // Set before the caller registers anything, because Handle copies the prefix into each route's
  // full pattern.
  m.router->prefix_ = prefix_ + m.prefix;
  mounts_.push_back(std::move(m));
  return *mounts_.back().router;
}

Handler Router::Build() {
  for (auto& m : mounts_) m.handler = Chain(m.middlewares, m.router->Build());
  // The handler keeps a pointer to this router, which must therefore stay alive and in place while
  // requests are served.
  composed_ = Chain(middlewares_, [this](Request& req) {
    // A copy, because Serve overwrites routePath while views into this path are still in use.
    std::string path = req.routePath.empty() ? req.path : req.routePath;
    return Serve(req, path);
  });
  return composed_;
}

// Among the routes whose segments fit, prefers the one with a literal segment
// where the others have a parameter, leftmost difference first. When `method`
// is non-empty only routes carrying it count.
const Router::Route* Router::MatchRoute(std::string_view path, Request* req) const {
  auto segments = SplitSegments(path);
  const Route* best = nullptr;
  std::string_view method = req ? std::string_view(req->method) : std::string_view{};
  for (const auto& r : routes_) {
    if (!Fits(r.segments, segments)) continue;
    if (!method.empty() &&
        std::none_of(r.methods.begin(), r.methods.end(), [&](const auto& m) { return m.first == method; }))
      continue;
    if (!best) {
      best = &r;
      continue;
    }
    // For "/folders/new", the route "/folders/new" beats "/folders/{id}" at the second segment,
    // whichever was registered first. Routes that differ only in parameter names tie, and the
    // earlier one stays.
    for (size_t i = 0; i < segments.size(); ++i) {
      bool mine = !IsParam(r.segments[i]), theirs = !IsParam(best->segments[i]);
      if (mine != theirs) {
        if (mine) best = &r;
        break;
      }
    }
  }
  // Parameters are stored only once the winner is known, so a losing route leaves none behind.
  if (best && req) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& s = best->segments[i];
      // Decoding after the split lets "%2F" become a slash inside the value without starting a new
      // segment.
      if (IsParam(s)) req->params[s.substr(1, s.size() - 2)] = DecodeSegment(segments[i]);
    }
  }
  return best;
}

const Router::MountPoint* Router::MatchMount(std::string_view path, std::string_view* rest) const {
  const MountPoint* best = nullptr;
  for (const auto& m : mounts_) {
    bool at = path == m.prefix;
    // The slash test keeps the prefix "/api/folders" from claiming "/api/foldersx".
    bool below = path.size() > m.prefix.size() && path.starts_with(m.prefix) && path[m.prefix.size()] == '/';
    if ((at || below) && (!best || m.prefix.size() > best->prefix.size())) best = &m;
  }
  if (best) *rest = path.size() == best->prefix.size() ? std::string_view("/") : path.substr(best->prefix.size());
  return best;
}

Response Router::Serve(Request& req, std::string_view path) const {
  if (!IsKnownMethod(req.method)) {
    Response r;
    r.status = 405;
    return r;
  }
  if (const Route* route = MatchRoute(path, &req)) {
    req.route = route->pattern;
    for (const auto& [method, handler] : route->methods)
      if (method == req.method) return handler(req);
  }
  // No route carries the method: 405 when some route fits the path anyway.
  auto segments = SplitSegments(path);
  Response notAllowed;
  for (const auto& r : routes_) {
    if (!Fits(r.segments, segments)) continue;
    notAllowed.status = 405;
    for (const auto& m : r.methods) {
      // Several fitting routes may carry the same method, so each is listed once.
      auto allowed = notAllowed.headers.GetAll("Allow");
      if (std::find(allowed.begin(), allowed.end(), m.first) == allowed.end()) notAllowed.headers.Add("Allow", m.first);
    }
  }
  // Returned before the mounts are tried: a route of this router that fits the path hides a mount
  // there, even for a method it lacks.
  if (notAllowed.status == 405) return notAllowed;

  std::string_view rest;
  if (const MountPoint* m = MatchMount(path, &rest)) {
    req.routePath = std::string(rest);
    return m->handler(req);
  }
  return ErrorReply(404, "404 page not found");
}

bool Router::RunsInline(std::string_view method, std::string_view path) const {
  // Matching writes parameters into the request it is given, so a throwaway one takes them.
  Request probe;
  probe.method = std::string(method);
  if (const Route* r = MatchRoute(path, &probe)) return r->inlineSafe;
  if (MatchRoute(path, nullptr)) return true;  // 405
  std::string_view rest;
  const MountPoint* m = MatchMount(path, &rest);
  if (!m) return true;  // 404
  // A middleware might block, so one on the way to the sub-router's answer rules out running
  // inline.
  return m->middlewares.empty() && m->router->middlewares_.empty() && m->router->RunsInline(method, rest);
}

}  // namespace fernlow::http
