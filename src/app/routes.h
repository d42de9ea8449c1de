// The route table and the global middleware chain: every endpoint of the
// server is registered here, in one place, with the checks of its group.
#pragma once

#include "config/config.h"
#include "http/router.h"

namespace fernlow::app {

// The handlers and group checks the route table needs. Members are added as
// the packages behind them land.
struct Endpoints {};

// Registers every route on `router` and returns the handler for the server:
// the global chain (fault recoverer, real client address, compression,
// client-address capture, CORS) around the router.
Result<http::Handler> buildFrontHandler(http::Router& router, const config::Config& cfg, Endpoints& endpoints);

}  // namespace fernlow::app
