// fernlow-server: command line, start-up wiring and shutdown. This is the one
// place where the server's objects are created and handed their
// collaborators; everything built here lives for the whole process.
#include <malloc.h>
#include <sqlite3.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/hub_adapters.h"
#include "app/routes.h"
#include "auth/account_checks.h"
#include "auth/account_setup.h"
#include "auth/handler.h"
#include "auth/rate_limit_middleware.h"
#include "auth/rate_limiter.h"
#include "auth/service.h"
#include "base/build_info.h"
#include "base/descriptor_limit.h"
#include "base/flags.h"
#include "base/log.h"
#include "config/config.h"
#include "file/handler.h"
#include "file/service.h"
#include "folder/handler.h"
#include "folder/service.h"
#include "http/server/server.h"
#include "live/hub.h"
#include "live/streaming.h"
#include "mail/resend_mailer.h"
#include "mail/smtp_mailer.h"
#include "share/handler.h"
#include "share/service.h"
#include "storage/blob_refs.h"
#include "storage/local_disk_store.h"
#include "storage/s3_store.h"
#include "store/access.h"
#include "store/audit_repo.h"
#include "store/blob_reference_counter.h"
#include "store/code_repo.h"
#include "store/database.h"
#include "store/event_repo.h"
#include "store/file_repo.h"
#include "store/file_version_repo.h"
#include "store/folder_repo.h"
#include "store/group_repo.h"
#include "store/share_repo.h"
#include "store/trash_repo.h"
#include "store/user_repo.h"
#include "sync/batch_handler.h"
#include "sync/cdc_cache.h"
#include "sync/chunk_list_handler.h"
#include "sync/chunked_upload.h"
#include "sync/delta_handler.h"
#include "sync/handler.h"
#include "sync/merkle.h"
#include "sync/service.h"
#include "sync/tree_handler.h"
#include "trash/handler.h"
#include "trash/scheduler.h"
#include "trash/service.h"

using namespace fernlow;

namespace {

// How often expired trash entries are purged.
constexpr std::chrono::hours kTrashPurgeInterval{1};

// Descriptors kept beyond the connection bound.
constexpr uint64_t kSpareDescriptors = 1024;

struct CommandLine {
  std::string configPath;
  bool version = false;
};

// Parses the flags; prints and exits for -h (0) and for errors (2).
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  FlagSet flags(argc > 0 ? argv[0] : "fernlow-server");
  flags.Text("config", &cl.configPath, "path to config file");
  flags.Boolean("version", &cl.version, "print version and exit");
  std::string message;
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &message)) {
    case FlagSet::Outcome::Ok:
      return cl;
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
      std::exit(2);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  }
  return cl;
}

config::Config LoadConfig(const std::string& path) {
  if (path.empty()) return config::Default();
  auto cfg = config::Load(path);
  if (!cfg) Fatalf("Failed to load config: {}", cfg.error().message);
  return std::move(*cfg);
}

// The S3 store, after one request to its bucket: an unreachable endpoint,
// refused credentials or a missing bucket stop start-up here instead of
// failing the first upload.
std::unique_ptr<storage::StorageBackend> OpenS3Store(const config::StorageConfig& cfg) {
  auto store = storage::NewS3Store({
      .endpoint = cfg.S3.Endpoint,
      .region = cfg.S3.Region,
      .bucket = cfg.S3.Bucket,
      .accessKey = cfg.S3.AccessKey,
      .secretKey = cfg.S3.SecretKey,
      .localPath = cfg.Path,
      .lowSpeedTimeout = std::chrono::ceil<std::chrono::milliseconds>(cfg.S3.LowSpeedTimeout),
  });
  if (!store) Fatalf("Failed to initialize S3 storage: {}", store.error().message);
  if (auto reached = (*store)->CheckBucket(); !reached) {
    Fatalf("Failed to initialize S3 storage: {}", reached.error().message);
  }
  LogLine("Using S3 storage backend");
  return std::move(*store);
}

std::unique_ptr<storage::StorageBackend> OpenLocalStore(const config::StorageConfig& cfg) {
  auto store = storage::NewLocalDiskStore(cfg.Path);
  if (!store) Fatalf("Failed to initialize local storage: {}", store.error().message);
  LogLine("Using local disk storage backend");
  return std::move(*store);
}

// SIGINT and SIGTERM are blocked in every thread and taken by sigwait in the
// main thread, so no handler runs in the middle of other work.
// Resend when it has a key, else SMTP when host and password are set, else
// none (codes then go to the log).
std::shared_ptr<mail::EmailSender> ChooseMailer(const config::Config& cfg) {
  if (!cfg.Resend.APIKey.empty()) {
    LogLine("Using Resend for email delivery");
    return mail::NewResendMailer(cfg.Resend);
  }
  if (!cfg.SMTP.Host.empty() && !cfg.SMTP.Password.empty()) {
    LogLine("Using SMTP for email delivery");
    return mail::NewMailer(cfg.SMTP);
  }
  return nullptr;
}

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl = ParseCommandLine(argc, argv);
  if (cl.version) {
    std::printf("fernlow-server v%.*s (%.*s)\n", static_cast<int>(kVersion.size()), kVersion.data(),
                static_cast<int>(kCommit.size()), kCommit.data());
    return 0;
  }
  sigset_t stopSignals = BlockStopSignals();
  // Upload parts and chunks are held in buffers of megabytes on many
  // threads; a fixed mmap threshold returns each to the system when freed
  // instead of letting the per-thread heaps keep them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  // Each of the many handler threads would otherwise get a heap arena of
  // its own, and each keeps what a large reply (a long listing) once took
  // long after it is freed. A few shared arenas bound that at the cost of
  // some contention on allocation, which the handlers barely feel.
  mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): as above
  // SQLite's caches, all connections together, stay near this: past it the
  // page caches give back memory instead of growing with the database.
  sqlite3_soft_heap_limit64(int64_t{32} << 20);

  config::Config cfg = LoadConfig(cl.configPath);
  if (config::IsRefusedJWTSecret(cfg.Auth.JWTSecret))
    Fatalf("FATAL: JWT secret is not configured or uses a default value. Set auth.jwt_secret in config to a strong "
           "random string.");

  auto db = store::Database::Open(cfg.Database.Path);
  if (!db) Fatalf("Failed to open database: {}", db.error().message);

  store::Database& database = **db;

  // Contents: a bucket when storage.type is exactly "s3", else the local
  // disk. Chunked uploads are staged under storage.path either way.
  std::unique_ptr<storage::StorageBackend> contentStoreOwner =
      cfg.Storage.Type == "s3" ? OpenS3Store(cfg.Storage) : OpenLocalStore(cfg.Storage);
  storage::StorageBackend& contentStore = *contentStoreOwner;

  store::UserRepo userRepo(database);
  store::FileRepo fileRepo(database);
  store::FolderRepo folderRepo(database);
  store::ShareRepo shareRepo(database);
  store::EventRepo eventRepo(database);
  store::GroupRepo groupRepo(database);
  store::AuditRepo auditRepo(database);
  store::TrashRepo trashRepo(database);
  store::FileVersionRepo fileVersionRepo(database);
  store::CodeRepo codeRepo(database);

  auth::AccountSetup accountSetup(userRepo, groupRepo, cfg.Admin.Email);
  accountSetup.EnsureAdmin();
  accountSetup.EnsureSystemGroup();

  auth::Service authService(cfg.Auth.JWTSecret, codeRepo);
  auto mailer = ChooseMailer(cfg);

  auth::Handler authHandler(authService, mailer, userRepo, auditRepo, folderRepo, accountSetup);

  // Live notifications over WebSocket, to the users who may view the folder.
  store::Access access(database);
  app::FolderAccessAdapter hubAccess(access, userRepo);
  live::HubOptions hubOptions = live::HubOptions::WithReadDeadline(cfg.Server.WSReadDeadline);
  hubOptions.allowedOrigins = cfg.Server.AllowedOrigins;
  live::Hub hub(&hubAccess, hubOptions);

  // The chunk manager tells the streaming manager of every upload's
  // chunks and end, so streaming is built first and outlives it.
  live::StreamingManager streaming(hub);
  auto chunkedMgr = sync::NewChunkedUploadManager(
      cfg.Storage.Path, {.streaming = &streaming,
                         .maxPendingPerUser = static_cast<size_t>(cfg.Uploads.MaxPendingPerUser),
                         .maxPendingTotal = static_cast<size_t>(cfg.Uploads.MaxPendingTotal)});
  sync::MerkleService merkle(database);
  // A blob goes only when no file, version or trash entry refers to it.
  storage::BlobRefs blobRefs(contentStore, store::BlobReferenceCounter(database));
  sync::Service syncService(database, contentStore, blobRefs, *chunkedMgr, merkle, {.notifier = &hub});
  live::StreamingEndpoints streamingEndpoints(streaming, *chunkedMgr, hubAccess);
  sync::Handler syncHandler(syncService, *chunkedMgr, eventRepo, contentStore);
  sync::BatchHandler batchHandler(syncService, contentStore);
  sync::TreeHandler treeHandler(syncService, merkle);
  sync::DeltaHandler deltaHandler(syncService, contentStore);
  sync::CDCCache chunkListCache(1000);
  sync::ChunkListHandler chunkListHandler(syncService, contentStore, chunkedMgr->Staging(), chunkListCache);

  folder::Service folderService(database, blobRefs, merkle, {.maxDepth = cfg.Folders.MaxDepth});
  // Folder deletions a stop cut short are finished before requests are
  // served (their marked subtrees are out of sight until then).
  if (int finished = folderService.FinishInterruptedDeletions(); finished > 0) {
    Logf("Finished {} interrupted folder deletion(s)", finished);
  }
  folder::Handler folderHandler(folderService);
  file::Service fileService(database, contentStore, merkle);
  file::Handler fileHandler(fileService);
  trash::Service trashService(database, blobRefs,
                              [&merkle](std::string_view folderID) { (void)merkle.InvalidateFolder(folderID); });
  trash::Handler trashHandler(trashService, auditRepo);
  trash::Scheduler trashScheduler(trashService, kTrashPurgeInterval);
  trashScheduler.Start();
  group::Service groupService(database);
  group::Handler groupHandler(groupService);
  // Shares: every change to a user's share is told to that user's connections.
  app::HubShareNotifier shareNotifier(hub);
  share::Service shareService(database, &shareNotifier);
  share::Handler shareHandler(shareService);
  // Administration: disabling an account also ends its live connections.
  app::HubSessionCloser sessionCloser(hub);
  admin::Service adminService(database, &sessionCloser);
  admin::Handler adminHandler(adminService);

  const auto& limits = cfg.RateLimit;
  auto loginLimiter = auth::NewRateLimiter(limits.Auth.Rate, limits.Auth.ParseInterval(), limits.Auth.Burst);
  auto apiLimiter = auth::NewRateLimiter(limits.API.Rate, limits.API.ParseInterval(), limits.API.Burst);
  Logf("Rate limits: auth={}/{} (burst {}), api={}/{} (burst {})", limits.Auth.Rate, limits.Auth.Interval,
       limits.Auth.Burst, limits.API.Rate, limits.API.Interval, limits.API.Burst);

  app::Endpoints endpoints;
  endpoints.auth = &authHandler;
  endpoints.sync = &syncHandler;
  endpoints.batch = &batchHandler;
  endpoints.tree = &treeHandler;
  endpoints.delta = &deltaHandler;
  endpoints.chunkList = &chunkListHandler;
  endpoints.folder = &folderHandler;
  endpoints.file = &fileHandler;
  endpoints.trash = &trashHandler;
  endpoints.group = &groupHandler;
  endpoints.share = &shareHandler;
  endpoints.admin = &adminHandler;
  endpoints.hub = &hub;
  endpoints.streaming = &streamingEndpoints;
  endpoints.tokenCheck = authService.Middleware();
  endpoints.disabledCheck = auth::DisabledCheckMiddleware(userRepo);
  endpoints.loginLimit = auth::RateLimitMiddleware(loginLimiter);
  endpoints.apiLimit = auth::UserRateLimitMiddleware(apiLimiter);
  endpoints.requireAdmin = auth::RequireAdmin(userRepo);
  http::Router router;
  auto front = app::BuildFrontHandler(router, cfg, endpoints);
  if (!front) Fatalf("Server failed: {}", front.error().message);

  Logf("Fernlow v{} ({}) server starting on {}", kVersion, kCommit, cfg.Server.Addr);
  http::ServerOptions options;
  options.addr = cfg.Server.Addr;
  options.handlerThreads = static_cast<int>(cfg.Server.HandlerThreads);
  options.limits = {.headerTimeout = cfg.Server.ReadHeaderTimeout,
                    .idleTimeout = cfg.Server.IdleTimeout,
                    .bodyTimeout = cfg.Server.BodyTimeout,
                    .maxHeaderBytes = static_cast<uint64_t>(cfg.Server.MaxHeaderBytes),
                    .maxBodyBytes = static_cast<uint64_t>(cfg.Server.MaxBodyBytes)};
  options.maxConnections = static_cast<uint64_t>(cfg.Server.MaxConnections);
  // Room for every connection, plus the database, the store, WebSocket
  // connections and files in flight.
  auto fds = RaiseDescriptorLimit(options.maxConnections + kSpareDescriptors);
  Logf("Open file limit: {} (wanted {})", fds.got, fds.wanted);
  http::Server server(options, std::move(*front),
                      [&router](const http::Request& req) { return req.method == "OPTIONS" || router.RunsInline(req.method, req.path); });
  if (auto st = server.Listen(); !st) Fatalf("Server failed: {}", st.error().message);
  // The port bound, which is not the configured one when that is 0 (how
  // tests start servers side by side without picking ports themselves).
  Logf("Server listening on port {}", server.Port());
  server.Start();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  LogLine("Shutting down server...");
  // The purge loop uses the database: it ends (finishing a run in
  // progress) before the database closes.
  trashScheduler.Stop();
  database.Close();
  // Requests in flight end with the process; nothing else needs saving.
  std::fflush(stdout);
  std::_Exit(0);
}
