// The whole server: its stores, services and endpoints, built in that order
// by the constructor, and the HTTP server over them. Run serves on the HTTP
// server's own threads and returns; Stop takes everything down in order:
// no new connections, idle ones closed, WebSocket connections closed with
// 1001, requests in flight given server.shutdown_timeout to finish (then
// cut), the background jobs ended, the database closed. A store that cannot
// be opened, a route table that cannot be built or an address that cannot
// be listened on ends the process (Fatalf).
//
// Thread-safety: built, run and stopped from the main thread, each once.
#pragma once

#include <memory>

#include "app/handlers.h"
#include "app/services.h"
#include "app/stores.h"
#include "config/config.h"
#include "http/router.h"
#include "http/server/server.h"

namespace fernlow::app {

class App {
 public:
  explicit App(config::Config cfg);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void Run();
  void Stop();

 private:
  const config::Config cfg_;
  Stores stores_;
  Services services_;
  Handlers handlers_;
  http::Router router_;
  // Declared last: it goes first, before anything its connections use.
  std::unique_ptr<http::Server> server_;
};

}  // namespace fernlow::app
