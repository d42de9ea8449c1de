#include "app/app.h"

#include <cstdint>
#include <utility>

#include "base/build_info.h"
#include "base/descriptor_limit.h"
#include "base/duration.h"
#include "base/log.h"

namespace fernlow::app {

namespace {

// Descriptors kept beyond the connection bound.
constexpr uint64_t kSpareDescriptors = 1024;

http::ServerOptions ServerOptionsOf(const config::ServerConfig& cfg) {
  http::ServerOptions options;
  options.addr = cfg.Addr;
  options.handlerThreads = static_cast<int>(cfg.HandlerThreads);
  options.limits = {.headerTimeout = cfg.ReadHeaderTimeout,
                    .idleTimeout = cfg.IdleTimeout,
                    .bodyTimeout = cfg.BodyTimeout,
                    .maxHeaderBytes = static_cast<uint64_t>(cfg.MaxHeaderBytes),
                    .maxBodyBytes = static_cast<uint64_t>(cfg.MaxBodyBytes)};
  options.maxConnections = static_cast<uint64_t>(cfg.MaxConnections);
  return options;
}

}  // namespace

App::App(config::Config cfg)
    : cfg_(std::move(cfg)), stores_(OpenStores(cfg_)), services_(cfg_, stores_), handlers_(services_) {}

void App::Run() {
  Endpoints endpoints = handlers_.Table();
  auto front = BuildFrontHandler(router_, cfg_, endpoints);
  if (!front) Fatalf("Server failed: {}", front.error().message);

  Logf("Fernlow v{} ({}) server starting on {}", kVersion, kCommit, cfg_.Server.Addr);
  http::ServerOptions options = ServerOptionsOf(cfg_.Server);
  // Room for every connection, plus the database, the store, WebSocket
  // connections and files in flight.
  auto fds = RaiseDescriptorLimit(options.maxConnections + kSpareDescriptors);
  Logf("Open file limit: {} (wanted {})", fds.got, fds.wanted);
  server_ = std::make_unique<http::Server>(std::move(options), std::move(*front), [this](const http::Request& req) {
    return req.method == "OPTIONS" || router_.RunsInline(req.method, req.path);
  });
  if (auto st = server_->Listen(); !st) Fatalf("Server failed: {}", st.error().message);
  // The port bound, which is not the configured one when that is 0 (how
  // tests start servers side by side without picking ports themselves).
  Logf("Server listening on port {}", server_->Port());
  server_->Start();
  services_.StartJobs();
}

void App::Stop() {
  LogLine("Shutting down server...");
  server_->BeginStop();
  services_.hub.CloseAll();
  if (!server_->FinishStop(cfg_.Server.ShutdownTimeout)) {
    Logf("Shutdown timeout of {} passed: the connections still open were cut",
         FormatDuration(cfg_.Server.ShutdownTimeout));
  }
  // No handler runs any more; the jobs are the last users of the database.
  services_.StopJobs();
  stores_.database->Close();
  LogLine("Server stopped");
}

}  // namespace fernlow::app
