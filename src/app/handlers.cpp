#include "app/handlers.h"

#include "auth/account_checks.h"
#include "auth/device_id.h"
#include "auth/rate_limit_middleware.h"

namespace fernlow::app {

Handlers::Handlers(Services& s)
    : services_(s),
      auth_(s.auth),
      wsTicket_(s.wsTickets),
      streaming_(s.streaming, *s.chunkedUploads, s.hubAccess),
      sync_(s.sync, *s.chunkedUploads, s.uploadCompletion),
      batch_(s.sync),
      tree_(s.sync, s.merkle),
      delta_(s.sync),
      chunkList_(s.sync, s.chunkLists, s.chunkedUploads->Staging()),
      folder_(s.folder),
      file_(s.file),
      trash_(s.trash),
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
          .wsTicket = &wsTicket_,
          .streaming = &streaming_,
          .tokenCheck = services_.auth.Middleware(),
          .wsCredentials = auth::TicketOrTokenMiddleware(services_.wsTickets, services_.auth.Middleware()),
          .disabledCheck = auth::DisabledCheckMiddleware(services_.auth),
          .loginLimit = auth::RateLimitMiddleware(services_.loginLimiter),
          .apiLimit = auth::UserRateLimitMiddleware(services_.apiLimiter),
          .requireAdmin = auth::RequireAdmin(services_.auth),
          .deviceCheck = auth::DeviceIDMiddleware()};
}

}  // namespace fernlow::app
