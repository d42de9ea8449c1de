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

// A handler method bound to its object.
template <typename H>
http::Handler bind(H* h, http::Response (H::*method)(http::Request&)) {
  return [h, method](http::Request& req) { return (h->*method)(req); };
}

void registerRoutes(http::Router& router, Endpoints& e) {
  router.handle("GET", "/health", health, /*inlineSafe=*/true);

  // Login group: per-address limiter only. Account group: token and
  // disabled check. Both share the /api/auth prefix but not their checks.
  http::Router& authRoutes = router.mount("/api/auth");
  authRoutes.post("/send-code", http::chain({e.loginLimit}, bind(e.auth, &auth::Handler::SendCode)));
  authRoutes.post("/verify", http::chain({e.loginLimit}, bind(e.auth, &auth::Handler::Verify)));
  authRoutes.post("/refresh", http::chain({e.loginLimit}, bind(e.auth, &auth::Handler::Refresh)));
  authRoutes.get("/me", http::chain({e.tokenCheck, e.disabledCheck}, bind(e.auth, &auth::Handler::Me)));

  // API group: every path below these prefixes passes the token check, the
  // disabled check and the per-user limiter, also on its way to a 404.
  const std::vector<http::Middleware> api = {e.tokenCheck, e.disabledCheck, e.apiLimit};
  for (const char* prefix : {"/api/folders", "/api/files", "/api/shares", "/api/spaces", "/api/permissions",
                             "/api/groups", "/api/trash"}) {
    router.mount(prefix, api);
  }

  http::Router& sync = router.mount("/api/sync", api);
  sync.post("/upload/init", bind(e.sync, &sync::Handler::UploadInit));
  sync.post("/upload/chunk", bind(e.sync, &sync::Handler::UploadChunk));
  sync.post("/upload/complete", bind(e.sync, &sync::Handler::UploadComplete));
  sync.get("/upload/status/{uploadID}", bind(e.sync, &sync::Handler::UploadStatus));
  sync.post("/delete", bind(e.sync, &sync::Handler::DeleteFile));
  sync.get("/download/{hash}", bind(e.sync, &sync::Handler::Download));
  sync.get("/events", bind(e.sync, &sync::Handler::ListEvents));
  sync.get("/ws", bind(e.hub, &live::Hub::HandleWebSocket));
  sync.get("/stream/active", bind(e.streaming, &live::StreamingEndpoints::ListStreamingUploads));
  sync.get("/stream/{uploadID}/chunk/{index}", bind(e.streaming, &live::StreamingEndpoints::StreamChunkDownload));
  std::vector<http::Middleware> admin = api;
  admin.push_back(e.requireAdmin);
  router.mount("/api/admin", admin);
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
