// The endpoints over the services: one handler object per group of routes,
// built once at start-up, and the route table's view of them with the
// checks each group passes through (Table, for BuildFrontHandler).
//
// Thread-safety: built on the main thread; the handlers are then called
// from many handler threads at once. The services must outlive them.
#pragma once

#include "admin/handler.h"
#include "app/routes.h"
#include "app/services.h"
#include "auth/handler.h"
#include "auth/ws_ticket.h"
#include "file/handler.h"
#include "folder/handler.h"
#include "group/handler.h"
#include "live/streaming.h"
#include "share/handler.h"
#include "sync/batch_handler.h"
#include "sync/cdc_cache.h"
#include "sync/chunk_list_handler.h"
#include "sync/delta_handler.h"
#include "sync/handler.h"
#include "sync/tree_handler.h"
#include "trash/handler.h"

namespace fernlow::app {

class Handlers {
 public:
  explicit Handlers(Services& services);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Every handler and group check, as RegisterRoutes binds them.
  Endpoints Table();

 private:
  Services& services_;
  auth::Handler auth_;
  auth::TicketHandler wsTicket_;
  live::StreamingEndpoints streaming_;
  sync::Handler sync_;
  sync::BatchHandler batch_;
  sync::TreeHandler tree_;
  sync::DeltaHandler delta_;
  sync::ChunkListHandler chunkList_;
  folder::Handler folder_;
  file::Handler file_;
  trash::Handler trash_;
  group::Handler group_;
  share::Handler share_;
  admin::Handler admin_;
};

}  // namespace fernlow::app
