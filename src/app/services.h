// The use cases over the stores, built once at start-up on the main thread:
// the repositories the endpoints read directly, the services, the live hub
// with the streaming of chunked uploads, the rate limiters, and the
// background jobs (the trash purge, the clean-up of stale uploads and of
// idle rate-limit buckets, the release of free heap memory, the one sweep
// of orphaned blobs after start-up). Start-up work that must be done before
// requests are served (the administrator account, the system group, folder
// deletions that a stop cut short) is done by the constructor.
//
// Thread-safety: built, started and stopped from the main thread; every
// member is safe to use from the handler threads on its own. The stores
// must outlive the services.
#pragma once

#include <memory>

#include "admin/service.h"
#include "app/hub_adapters.h"
#include "app/stores.h"
#include "auth/account_setup.h"
#include "auth/rate_limiter.h"
#include "auth/service.h"
#include "auth/ticket_store.h"
#include "base/periodic_job.h"
#include "config/config.h"
#include "file/service.h"
#include "folder/service.h"
#include "group/service.h"
#include "hashtree/merkle.h"
#include "live/hub.h"
#include "live/streaming.h"
#include "mail/mailer.h"
#include "share/service.h"
#include "storage/blob_refs.h"
#include "storage/orphan_sweep.h"
#include "store/access.h"
#include "store/code_repo.h"
#include "store/folder_repo.h"
#include "store/group_repo.h"
#include "store/user_repo.h"
#include "sync/cdc_cache.h"
#include "sync/chunk_lists.h"
#include "sync/chunked_upload.h"
#include "sync/service.h"
#include "sync/upload_completion.h"
#include "trash/scheduler.h"
#include "trash/service.h"

namespace fernlow::app {

class Services {
 public:
  Services(const config::Config& cfg, Stores& stores);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Starts the background jobs that use the database.
  void StartJobs();
  // Ends every background job, waiting for a run in progress; the database
  // may be closed afterwards.
  void StopJobs();

  store::Database& database;
  storage::StorageBackend& contents;

  store::UserRepo users;
  store::FolderRepo folders;
  store::GroupRepo groups;

  auth::AccountSetup accountSetup;
  auth::Service auth;                               // with the mailer; none: codes go to the log
  std::shared_ptr<auth::RateLimiter> loginLimiter;  // per client address
  std::shared_ptr<auth::RateLimiter> apiLimiter;    // per user
  // Tickets that open a WebSocket in place of a token (browsers).
  auth::TicketStore wsTickets;

  // Live notifications over WebSocket, to the users who may view the folder.
  store::Access access;
  FolderAccessAdapter hubAccess;
  live::Hub hub;
  // The chunk manager tells the streaming manager of every upload's
  // chunks and end, so streaming is built first and outlives it.
  live::StreamingManager streaming;
  std::unique_ptr<sync::ChunkedUploadManager> chunkedUploads;

  hashtree::MerkleService merkle;
  // A blob goes only when no file, version or trash entry refers to it.
  storage::BlobRefs blobRefs;
  // Blobs left behind by a process that died between storing a content and
  // committing its row; made here, before anything is served, which is what
  // tells them from this process's own.
  storage::OrphanSweep orphanSweep;
  sync::Service sync;
  sync::UploadCompletion uploadCompletion;
  // Chunk lists of recently chunked contents, for the chunk-list endpoints.
  sync::CDCCache chunkListCache;
  sync::ChunkLists chunkLists;
  folder::Service folder;
  file::Service file;
  trash::Service trash;
  trash::Scheduler trashPurge;
  // Returns the heap's free pages to the system now and then: a burst of
  // large replies would otherwise stay resident for good.
  PeriodicJob heapRelease;
  group::Service group;
  // Shares: every change to a user's share is told to that user's connections.
  HubShareNotifier shareNotifier;
  share::Service share;
  // Administration: disabling an account also ends its live connections.
  HubSessionCloser sessionCloser;
  admin::Service admin;
};

}  // namespace fernlow::app
