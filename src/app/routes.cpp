#include "app/routes.h"

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/log.h"
#include "http/middleware.h"

namespace fernlow::app {

namespace {

// GET /health: no token, no limiter, and no content type set here, so the
// HTTP layer labels it text/plain and it is never compressed.
http::Response Health(http::Request&) {
  http::Response r;
  // Doubled braces are fmt's escape for literal ones: version 1.2 and commit abc give
  // {"status":"ok","version":"1.2","commit":"abc"}. The constants are inserted without JSON
  // escaping, so they must not contain quotes or backslashes.
  r.body = fmt::format(R"({{"status":"ok","version":"{}","commit":"{}"}})", kVersion, kCommit);
  return r;
}

// A handler method bound to its object. An object missing from Endpoints
// is a wiring fault: it stops start-up rather than the first request.
template <typename H>
http::Handler Bind(H* h, http::Response (H::*method)(http::Request&)) {
  // This runs while routes are being registered, which is why a null pointer shows up at start-up.
  // It looks at the handler object only; the middlewares in Endpoints must have been set
  // beforehand.
  if (h == nullptr) Fatalf("FATAL: a route is bound to a handler that was not built");
  // Captures the pointer, not the object: Endpoints itself need not live on, but the handler it
  // points to must outlive every request served through this route.
  return [h, method](http::Request& req) { return (h->*method)(req); };
}

// A content download: GET, and HEAD to the same handler, which answers it
// with the GET's head. No other route takes HEAD.
void DownloadRoute(http::Router& router, std::string_view pattern, const http::Handler& handler) {
  router.Get(pattern, handler);
  router.Handle("HEAD", pattern, handler);
}

void RegisterRoutes(http::Router& router, Endpoints& e) {
  router.Handle("GET", "/health", Health, /*inlineSafe=*/true);

  // Login group: per-address limiter only. Account group: token and
  // disabled check. Both share the /api/auth prefix but not their checks.
  http::Router& authRoutes = router.Mount("/api/auth");
  authRoutes.Post("/send-code", http::Chain({e.loginLimit}, Bind(e.auth, &auth::Handler::SendCode)));
  authRoutes.Post("/verify", http::Chain({e.loginLimit}, Bind(e.auth, &auth::Handler::Verify)));
  authRoutes.Post("/refresh", http::Chain({e.loginLimit}, Bind(e.auth, &auth::Handler::Refresh)));
  authRoutes.Get("/me", http::Chain({e.tokenCheck, e.disabledCheck}, Bind(e.auth, &auth::Handler::Me)));

  // API group: every path below these prefixes passes the token check, the
  // disabled check, the per-user limiter and the device check, also on its
  // way to a 404.
  const std::vector<http::Middleware> api = {e.tokenCheck, e.disabledCheck, e.apiLimit, e.deviceCheck};

  // The WebSocket handshake, ahead of the /api/sync mount: a browser can set
  // no Authorization header on it, so a ticket from POST /api/sync/ws-ticket
  // may stand in for the token. The API group's other checks follow.
  router.Get("/api/sync/ws", http::Chain({e.wsCredentials, e.disabledCheck, e.apiLimit, e.deviceCheck},
                                         Bind(e.hub, &live::Hub::HandleWebSocket)));

  http::Router& folders = router.Mount("/api/folders", api);
  folders.Get("/", Bind(e.folder, &folder::Handler::List));
  folders.Post("/", Bind(e.folder, &folder::Handler::Create));
  folders.Get("/{id}/tree", Bind(e.folder, &folder::Handler::GetTree));
  folders.Put("/{id}", Bind(e.folder, &folder::Handler::Update));
  folders.Del("/{id}", Bind(e.folder, &folder::Handler::Delete));

  http::Router& files = router.Mount("/api/files", api);
  files.Get("/", Bind(e.file, &file::Handler::List));
  files.Put("/{id}", Bind(e.file, &file::Handler::Update));
  // A deletion is the sync service's, by path or by ID alike.
  files.Del("/{id}", Bind(e.sync, &sync::Handler::DeleteFileByID));
  DownloadRoute(files, "/{id}/content", Bind(e.file, &file::Handler::GetContent));
  files.Get("/{id}/versions", Bind(e.file, &file::Handler::ListVersions));
  DownloadRoute(files, "/{id}/versions/{version}/content", Bind(e.file, &file::Handler::GetVersionContent));

  http::Router& spaces = router.Mount("/api/spaces", api);
  spaces.Get("/", Bind(e.folder, &folder::Handler::ListSpaces));
  spaces.Post("/", Bind(e.folder, &folder::Handler::CreateSpace));
  spaces.Put("/{id}", Bind(e.folder, &folder::Handler::UpdateSpace));
  spaces.Del("/{id}", Bind(e.folder, &folder::Handler::DeleteSpace));

  // The literal "purge" wins over {id}: DELETE /api/trash/purge is never
  // taken for an entry of that name.
  http::Router& trash = router.Mount("/api/trash", api);
  trash.Get("/", Bind(e.trash, &trash::Handler::List));
  trash.Post("/{id}/restore", Bind(e.trash, &trash::Handler::Restore));
  trash.Del("/purge", Bind(e.trash, &trash::Handler::PurgeExpired));
  trash.Del("/{id}", Bind(e.trash, &trash::Handler::Purge));
  trash.Post("/purge-expired", Bind(e.trash, &trash::Handler::PurgeExpired));

  // groups: the literal "my" wins over {id}.
  http::Router& groups = router.Mount("/api/groups", api);
  groups.Get("/", Bind(e.group, &group::Handler::List));
  groups.Get("/my", Bind(e.group, &group::Handler::MyGroups));
  groups.Post("/", Bind(e.group, &group::Handler::Create));
  groups.Get("/{id}", Bind(e.group, &group::Handler::Get));
  groups.Put("/{id}", Bind(e.group, &group::Handler::Update));
  groups.Del("/{id}", Bind(e.group, &group::Handler::Delete));
  groups.Get("/{id}/members", Bind(e.group, &group::Handler::ListMembers));
  groups.Post("/{id}/members", Bind(e.group, &group::Handler::AddMember));
  groups.Put("/{id}/members/{memberID}", Bind(e.group, &group::Handler::UpdateMemberRole));
  groups.Del("/{id}/members/{memberID}", Bind(e.group, &group::Handler::RemoveMember));

  // administration: the API group's checks, then the administrator role
  // last, read from the database on every request.
  std::vector<http::Middleware> admin = api;
  admin.push_back(e.requireAdmin);
  http::Router& adminRoutes = router.Mount("/api/admin", admin);
  adminRoutes.Get("/dashboard", Bind(e.admin, &admin::Handler::Dashboard));
  adminRoutes.Get("/users", Bind(e.admin, &admin::Handler::ListUsers));
  adminRoutes.Put("/users/{id}/role", Bind(e.admin, &admin::Handler::UpdateUserRole));
  adminRoutes.Post("/users/{id}/role", Bind(e.admin, &admin::Handler::UpdateUserRole));
  adminRoutes.Post("/users/{id}/disable", Bind(e.admin, &admin::Handler::DisableUser));
  adminRoutes.Post("/users/{id}/enable", Bind(e.admin, &admin::Handler::EnableUser));
  adminRoutes.Get("/audit-logs", Bind(e.admin, &admin::Handler::AuditLogs));
  adminRoutes.Get("/audit", Bind(e.admin, &admin::Handler::AuditLogs));
  adminRoutes.Get("/spaces", Bind(e.admin, &admin::Handler::ListSpaces));
  adminRoutes.Get("/groups", Bind(e.admin, &admin::Handler::ListGroups));

  // shares and permissions
  http::Router& shares = router.Mount("/api/shares", api);
  shares.Get("/", Bind(e.share, &share::Handler::List));
  shares.Get("/incoming", Bind(e.share, &share::Handler::ListIncoming));
  shares.Post("/", Bind(e.share, &share::Handler::Create));
  shares.Put("/{id}", Bind(e.share, &share::Handler::Update));
  shares.Del("/{id}", Bind(e.share, &share::Handler::Delete));
  http::Router& permissions = router.Mount("/api/permissions", api);
  permissions.Get("/", Bind(e.share, &share::Handler::ListPermissions));
  permissions.Post("/", Bind(e.share, &share::Handler::CreatePermission));
  permissions.Put("/{id}", Bind(e.share, &share::Handler::UpdatePermission));
  permissions.Del("/{id}", Bind(e.share, &share::Handler::DeletePermission));

  http::Router& sync = router.Mount("/api/sync", api);
  sync.Post("/upload/init", Bind(e.sync, &sync::Handler::UploadInit));
  sync.Post("/upload/chunk", Bind(e.sync, &sync::Handler::UploadChunk));
  sync.Post("/upload/complete", Bind(e.sync, &sync::Handler::UploadComplete));
  sync.Get("/upload/status/{uploadID}", Bind(e.sync, &sync::Handler::UploadStatus));
  sync.Post("/batch/upload-init", Bind(e.batch, &sync::BatchHandler::BatchUploadInit));
  sync.Post("/batch/metadata", Bind(e.batch, &sync::BatchHandler::BatchMetadata));
  sync.Post("/batch/hash-check", Bind(e.batch, &sync::BatchHandler::BatchHashCheck));
  sync.Post("/batch/download", Bind(e.batch, &sync::BatchHandler::BatchDownload));
  sync.Post("/batch/inline-upload", Bind(e.batch, &sync::BatchHandler::BatchInlineUpload));
  sync.Post("/delete", Bind(e.sync, &sync::Handler::DeleteFile));
  sync.Post("/delta/signature", Bind(e.delta, &sync::DeltaHandler::DeltaSignature));
  sync.Post("/delta/text", Bind(e.delta, &sync::DeltaHandler::TextDelta));
  sync.Post("/delta/text/apply", Bind(e.delta, &sync::DeltaHandler::TextDeltaApply));
  sync.Post("/delta/strategy", Bind(e.delta, &sync::DeltaHandler::DeltaStrategy));
  DownloadRoute(sync, "/download/{hash}", Bind(e.sync, &sync::Handler::Download));
  sync.Get("/events", Bind(e.sync, &sync::Handler::ListEvents));
  sync.Post("/ws-ticket", Bind(e.wsTicket, &auth::TicketHandler::IssueTicket));
  sync.Get("/merkle/{folderID}", Bind(e.tree, &sync::TreeHandler::MerkleTree));
  sync.Post("/merkle/{folderID}/diff", Bind(e.tree, &sync::TreeHandler::MerkleDiff));
  for (std::string_view list : {"/cdc/chunklist", "/cdc/chunks"}) {
    sync.Post(list, Bind(e.chunkList, &sync::ChunkListHandler::CDCChunkList));
    sync.Get(list, Bind(e.chunkList, &sync::ChunkListHandler::CDCChunkList));
  }
  sync.Post("/cdc/diff", Bind(e.chunkList, &sync::ChunkListHandler::CDCDiff));
  sync.Post("/cdc/upload", Bind(e.chunkList, &sync::ChunkListHandler::CDCUpload));
  sync.Get("/stream/active", Bind(e.streaming, &live::StreamingEndpoints::ListStreamingUploads));
  sync.Get("/stream/{uploadID}/chunk/{index}", Bind(e.streaming, &live::StreamingEndpoints::StreamChunkDownload));
}

}  // namespace

Result<http::Handler> BuildFrontHandler(http::Router& router, const config::Config& cfg, Endpoints& endpoints) {
  // Parsed before any route is registered, so a bad entry leaves the router untouched and returns
  // an error that names the setting.
  auto trusted = http::AddressSet::Parse(cfg.Server.TrustedProxies);
  if (!trusted) return Fail(WrapError("server.trusted_proxies", trusted.error()));
  // Must come before router.Build() in the return statement, which makes the handler from the
  // registered routes.
  RegisterRoutes(router, endpoints);
  // The allowed-origin set: exact, case-sensitive texts.
  std::set<std::string, std::less<>> origins(cfg.Server.AllowedOrigins.begin(), cfg.Server.AllowedOrigins.end());
  // The order matters, and the first entry is the outermost. Recoverer encloses the rest so that
  // it covers faults in the other middlewares as well as in the routes, and RealClientAddress
  // stands ahead of ClientAddressCapture so that the address captured is the resolved one.
  return http::Chain(
      {
          http::Recoverer(),
          http::RealClientAddress(std::move(*trusted)),
          http::Compression(5),
          http::ClientAddressCapture(),
          http::Cors(std::move(origins)),
      },
      router.Build());
}

}  // namespace fernlow::app
