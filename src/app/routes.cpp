#include "app/routes.h"

#include <fmt/format.h>

#include "base/build_info.h"
#include "http/middleware.h"

namespace fernlow::app {

namespace {

// GET /health: no token, no limiter, and no content type set here, so the
// HTTP layer labels it text/plain and it is never compressed.
http::Response health(http::Request&) {
  http::Response r;
  r.body = fmt::format(R"({{"status":"ok","version":"{}","commit":"{}"}})", kVersion, kCommit);
  return r;
}

void registerRoutes(http::Router& router, Endpoints&) {
  router.handle("GET", "/health", health, /*inlineSafe=*/true);
}

}  // namespace

Result<http::Handler> buildFrontHandler(http::Router& router, const config::Config& cfg, Endpoints& endpoints) {
  auto trusted = http::AddressSet::parse(cfg.Server.TrustedProxies);
  if (!trusted) return fail(wrapError("server.trusted_proxies", trusted.error()));
  registerRoutes(router, endpoints);
  // The allowed-origin set: exact, case-sensitive texts.
  std::set<std::string, std::less<>> origins(cfg.Server.AllowedOrigins.begin(), cfg.Server.AllowedOrigins.end());
  return http::chain(
      {
          http::recoverer(),
          http::realClientAddress(std::move(*trusted)),
          http::compression(5),
          http::clientAddressCapture(),
          http::cors(std::move(origins)),
      },
      router.build());
}

}  // namespace fernlow::app
