#include "app/services.h"

#include <chrono>
#include <string_view>

#include "base/heap.h"
#include "base/log.h"
#include "mail/resend_mailer.h"
#include "mail/smtp_mailer.h"
#include "store/blob_reference_counter.h"

namespace fernlow::app {

namespace {

// How often expired trash entries are purged.
constexpr std::chrono::hours kTrashPurgeInterval{1};
// malloc_trim walks the heap under its locks; a few times a minute keeps
// that cost out of sight.
constexpr std::chrono::seconds kHeapReleaseInterval{10};
// Chunk lists of recently chunked contents kept for the chunk-list endpoints.
constexpr size_t kChunkListCacheEntries = 1000;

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

live::HubOptions HubOptionsOf(const config::ServerConfig& cfg) {
  live::HubOptions options = live::HubOptions::WithReadDeadline(cfg.WSReadDeadline);
  options.allowedOrigins = cfg.AllowedOrigins;
  return options;
}

std::shared_ptr<auth::RateLimiter> LimiterOf(const config::RateLimitEndpoint& limit) {
  return auth::NewRateLimiter(limit.Rate, limit.ParseInterval(), limit.Burst);
}

}  // namespace

Services::Services(const config::Config& cfg, Stores& stores)
    : database(*stores.database),
      contents(*stores.contents),
      users(database),
      folders(database),
      groups(database),
      accountSetup(users, groups, cfg.Admin.Email),
      auth(cfg.Auth.JWTSecret, database, accountSetup, ChooseMailer(cfg)),
      loginLimiter(LimiterOf(cfg.RateLimit.Auth)),
      apiLimiter(LimiterOf(cfg.RateLimit.API)),
      wsTickets({.lifetime = cfg.Server.WSTicketTTL}),
      access(database),
      hubAccess(access, users),
      hub(&hubAccess, HubOptionsOf(cfg.Server)),
      streaming(hub),
      chunkedUploads(sync::NewChunkedUploadManager(
          cfg.Storage.Path, {.streaming = &streaming,
                             .maxPendingPerUser = static_cast<size_t>(cfg.Uploads.MaxPendingPerUser),
                             .maxPendingTotal = static_cast<size_t>(cfg.Uploads.MaxPendingTotal)})),
      merkle(database),
      blobRefs(contents, store::BlobReferenceCounter(database)),
      orphanSweep(contents, blobRefs),
      sync(database, contents, blobRefs, *chunkedUploads, merkle, {.notifier = &hub}),
      uploadCompletion(sync, *chunkedUploads),
      chunkListCache(kChunkListCacheEntries),
      chunkLists(sync, contents, chunkedUploads->Staging(), chunkListCache),
      folder(database, merkle, {.notifier = &hub, .maxDepth = cfg.Folders.MaxDepth}),
      file(database, contents, merkle, &hub),
      trash(
          database, blobRefs, [this](std::string_view folderID) { (void)merkle.InvalidateFolder(folderID); }, &hub),
      trashPurge(trash, kTrashPurgeInterval),
      heapRelease(kHeapReleaseInterval, ReleaseFreeHeap),
      group(database),
      shareNotifier(hub),
      share(database, &shareNotifier),
      sessionCloser(hub),
      admin(database, &sessionCloser) {
  accountSetup.EnsureAdmin();
  accountSetup.EnsureSystemGroup();
  // Folder deletions a stop cut short are finished before requests are
  // served (their marked subtrees are out of sight until then).
  if (int finished = folder.FinishInterruptedDeletions(); finished > 0) {
    Logf("Finished {} interrupted folder deletion(s)", finished);
  }
  const auto& limits = cfg.RateLimit;
  Logf("Rate limits: auth={}/{} (burst {}), api={}/{} (burst {})", limits.Auth.Rate, limits.Auth.Interval,
       limits.Auth.Burst, limits.API.Rate, limits.API.Interval, limits.API.Burst);
}

void Services::StartJobs() {
  trashPurge.Start();
  heapRelease.Start();
  orphanSweep.Start();
}

void Services::StopJobs() {
  orphanSweep.Stop();
  trashPurge.Stop();
  heapRelease.Stop();
  chunkedUploads->StopCleanup();
  loginLimiter->Close();
  apiLimiter->Close();
}

}  // namespace fernlow::app
