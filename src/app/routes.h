// The route table and the global middleware chain: every endpoint of the
// server is registered here, in one place, with the checks of its group.
#pragma once

#include "admin/handler.h"
#include "auth/handler.h"
#include "auth/ws_ticket.h"
#include "config/config.h"
#include "file/handler.h"
#include "folder/handler.h"
#include "group/handler.h"
#include "http/router.h"
#include "live/hub.h"
#include "live/streaming.h"
#include "share/handler.h"
#include "sync/batch_handler.h"
#include "sync/chunk_list_handler.h"
#include "sync/delta_handler.h"
#include "sync/handler.h"
#include "sync/tree_handler.h"
#include "trash/handler.h"

namespace fernlow::app {

// The handlers and group checks the route table needs, built at start-up.
struct Endpoints {
  auth::Handler* auth = nullptr;
  sync::Handler* sync = nullptr;
  sync::DeltaHandler* delta = nullptr;          // /api/sync/delta/...
  sync::ChunkListHandler* chunkList = nullptr;  // /api/sync/cdc/...
  sync::BatchHandler* batch = nullptr;          // /api/sync/batch/...
  sync::TreeHandler* tree = nullptr;            // /api/sync/merkle/...
  folder::Handler* folder = nullptr;            // /api/folders, /api/spaces
  file::Handler* file = nullptr;
  trash::Handler* trash = nullptr;
  group::Handler* group = nullptr;
  share::Handler* share = nullptr;  // /api/shares, /api/permissions
  admin::Handler* admin = nullptr;
  live::Hub* hub = nullptr;                       // GET /api/sync/ws
  auth::TicketHandler* wsTicket = nullptr;        // POST /api/sync/ws-ticket
  live::StreamingEndpoints* streaming = nullptr;  // /api/sync/stream/...
  http::Middleware tokenCheck;                    // valid token → caller in the context
  http::Middleware wsCredentials;                 // the handshake's: a ticket, else the token check
  http::Middleware disabledCheck;                 // account exists and is enabled
  http::Middleware loginLimit;                    // per client address, login routes
  http::Middleware apiLimit;                      // per user, API routes
  http::Middleware requireAdmin;                  // administrator role, /api/admin
  http::Middleware deviceCheck;                   // X-Device-ID valid → device in the context
};

// Registers every route on `router` and returns the handler for the server:
// the global chain (fault recoverer, real client address, compression,
// client-address capture, CORS) around the router.
Result<http::Handler> BuildFrontHandler(http::Router& router, const config::Config& cfg, Endpoints& endpoints);

}  // namespace fernlow::app
