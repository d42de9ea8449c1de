#include "app/handlers.h"

#include "auth/account_checks.h"
#include "auth/rate_limit_middleware.h"

namespace fernlow::app {

namespace {

// Chunk lists of recently chunked contents kept for the chunk-list endpoints.
constexpr size_t kChunkListCacheEntries = 1000;

}  // namespace

Handlers::Handlers(Services& s)
    : services_(s),
      auth_(s.auth, s.mailer, s.users, s.audit, s.folders, s.accountSetup),
      streaming_(s.streaming, *s.chunkedUploads, s.hubAccess),
      sync_(s.sync, *s.chunkedUploads, s.events, s.contents),
      batch_(s.sync, s.contents),
      tree_(s.sync, s.merkle),
      delta_(s.sync, s.contents),
      chunkListCache_(kChunkListCacheEntries),
      chunkList_(s.sync, s.contents, s.chunkedUploads->Staging(), chunkListCache_),
      folder_(s.folder),
      file_(s.file),
      trash_(s.trash, s.audit),
      group_(s.group),
      share_(s.share),
      admin_(s.admin) {}

Endpoints Handlers::Table() {
  return {.auth = &auth_,
          .sync = &sync_,
          .delta = &delta_,
          .chunkList = &chunkList_,
          .batch = &batch_,
          .tree = &tree_,
          .folder = &folder_,
          .file = &file_,
          .trash = &trash_,
          .group = &group_,
          .share = &share_,
          .admin = &admin_,
          .hub = &services_.hub,
          .streaming = &streaming_,
          .tokenCheck = services_.auth.Middleware(),
          .disabledCheck = auth::DisabledCheckMiddleware(services_.users),
          .loginLimit = auth::RateLimitMiddleware(services_.loginLimiter),
          .apiLimit = auth::UserRateLimitMiddleware(services_.apiLimiter),
          .requireAdmin = auth::RequireAdmin(services_.users)};
}

}  // namespace fernlow::app
