// Hub: the live notification channel. Clients keep a WebSocket connection
// to GET /api/sync/ws; the hub holds the open connections per user and
// offers them JSON messages ({"type":…,"event":…}, one per text frame):
// file changes in folders the user may view, chunks of streaming uploads,
// and share changes that concern the user.
//
// A change is never offered back to where it came from. A connection names
// its device (device_id in the handshake's query, else the X-Device-ID
// header, else "default"); a change made by a request that named a device
// reaches every connection that may see it but those of the same user on
// that device, and one made by a request that named none reaches none of
// the acting user's connections.
//
// Delivery never waits for a client. Every connection has a bounded send
// queue (256 messages) drained by its own writer; a full queue drops the
// message for that connection only, and the client recovers missed changes
// from the event log. A connection is kept alive by pings and dropped when
// no pong has arrived within the read deadline.
//
// What one client can hold is bounded: an incoming message above 64 KiB
// closes its connection (1009), a connection keeps at most 1,000 subscribed
// spaces (further ones are ignored), and a user has at most 100 open
// connections: a new one closes that user's oldest (1008), so that a new
// device is never locked out by connections that were left behind. When
// the server stops, every connection is closed with 1001 (CloseAll).
//
// Which thread does what:
//  - HandleWebSocket runs on a handler thread, checks the caller and the
//    handshake, and answers with an upgrade; the connection then lives on
//    the server's I/O threads as two coroutines (reader and writer) on a
//    strand of its own. They never touch the database.
//  - Broadcasts run on the caller's thread (a request handler). They copy
//    the list of recipients under the read lock, then ask the access
//    checker once for all recipient users (a share lookup per user, however
//    many connections the user has) with no lock held, then offer the
//    message to each queue. So registering and unregistering, which happen
//    on I/O threads, never wait behind a database query.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/string_map.h"
#include "http/message.h"
#include "live/hub_send_queue.h"
#include "model/actor.h"
#include "model/event.h"
#include "sync/change_notifier.h"

namespace fernlow::live {

// Decides whether a user may receive the events of a folder (role viewer
// or better). Called from broadcasting threads; may block on the database.
class FolderAccessChecker {
 public:
  virtual ~FolderAccessChecker() = default;
  virtual bool HasFolderAccess(std::string_view folderID, std::string_view userID) = 0;
  // The answer for each user, in their order. A broadcast asks once for all
  // its recipient users, so that an implementation can share the work
  // that does not depend on the user.
  virtual std::vector<bool> HasFolderAccess(std::string_view folderID, std::span<const std::string> userIDs) {
    std::vector<bool> allowed;
    allowed.reserve(userIDs.size());
    for (const std::string& userID : userIDs) allowed.push_back(HasFolderAccess(folderID, userID));
    return allowed;
  }
};

// Timings of the WebSocket layer. The defaults are the production values;
// tests shorten them.
struct HubOptions {
  using Duration = std::chrono::steady_clock::duration;
  // No pong for this long drops the connection; pongs renew it, data
  // messages do not.
  Duration readDeadline = std::chrono::seconds(60);
  // A ping control frame this often.
  Duration pingInterval = std::chrono::seconds(30);
  // Bound on writing one message or ping; a slower client is dropped.
  Duration writeDeadline = std::chrono::seconds(10);
  size_t sendQueueCapacity = 256;
  // Largest incoming message; a larger one closes the connection with 1009.
  size_t maxMessageBytes = 64 * 1024;
  // Spaces one connection may be subscribed to; further ones are ignored.
  size_t maxSubscribedSpaces = 1000;
  // Open connections per user; one more closes the oldest with 1008.
  size_t maxConnectionsPerUser = 100;
  // Origins a browser may connect from (exact, case-sensitive texts). An
  // empty list accepts every origin; otherwise a request with a foreign
  // Origin header is refused with 403 and one without Origin is accepted.
  std::vector<std::string> allowedOrigins;

  // The defaults with another read deadline, pinging at half of it (the
  // server.ws_read_deadline setting).
  static HubOptions WithReadDeadline(Duration readDeadline) {
    HubOptions o{};
    o.readDeadline = readDeadline;
    o.pingInterval = std::max<Duration>(readDeadline / 2, std::chrono::milliseconds(1));
    return o;
  }
};

// One open connection as the hub's table sees it.
class Client {
 public:
  Client(std::string userID, std::string deviceID, size_t queueCapacity, std::function<void()> wake)
      : UserID(std::move(userID)), DeviceID(std::move(deviceID)), Send(queueCapacity, std::move(wake)) {}

  const std::string UserID;
  // The device the connection request named, "default" when it named none.
  // Changes made from this device are not offered to it.
  const std::string DeviceID;
  SendQueue Send;

  // True once the hub closed the send queue to make room for a newer
  // connection of the same user; the writer then closes with 1008.
  bool Evicted() const { return evicted_.load(std::memory_order_acquire); }
  // True once the hub closed the send queue because the server stops; the
  // writer then closes with 1001 (going away).
  bool GoingAway() const { return goingAway_.load(std::memory_order_acquire); }

 private:
  friend class Hub;
  std::atomic<bool> evicted_{false};
  std::atomic<bool> goingAway_{false};
  // Spaces the client subscribed to; guarded by the hub's lock. Kept for
  // the life of the connection, consulted by no broadcast.
  std::set<std::string, std::less<>> spaceIDs_;
};

class Hub final : public sync::ChangeNotifier {
 public:
  // A null checker lets every user receive every folder's events. The
  // checker must outlive the hub.
  explicit Hub(FolderAccessChecker* access = nullptr, HubOptions options = {});
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // GET /api/sync/ws, behind the token (or ticket) check. Replies 401
  // "unauthorized" without a caller, 400 {"error":"invalid device id"} for a
  // non-empty device_id that is no device ID (auth::IsValidDeviceID), 400/403
  // (status text, Sec-Websocket-Version: 13) for a handshake it refuses, and
  // otherwise an upgrade that serves the connection until it ends.
  http::Response HandleWebSocket(http::Request& req);

  // {"type":"file_changed","event":<the event>} to every connection whose
  // user may view `folderID`, except those of the event's own user on the
  // device `actorDevice` (all of them when it is empty).
  void BroadcastFileChange(const model::SyncEvent& event, std::string_view folderID,
                           std::string_view actorDevice) override;

  // The message as given to every connection whose user may view
  // `folderID`, except the actor's own (see IsActorsOwn).
  void BroadcastToFolder(std::string_view folderID, const model::Actor& actor, std::string message);

  // {"type":type,"event":<event>} to every connection of the user, with no
  // access check. `event` must be JSON text (empty leaves "event" out);
  // anything else sends nothing.
  void BroadcastToUser(std::string_view userID, std::string_view type, std::string_view event) EXCLUDES(mu_);

  // Adds the spaces in the order given until the connection holds
  // maxSubscribedSpaces; the rest are ignored, those held are kept.
  void Subscribe(Client& client, const std::vector<std::string>& spaceIDs) EXCLUDES(mu_);
  void Unsubscribe(Client& client, const std::vector<std::string>& spaceIDs) EXCLUDES(mu_);
  std::vector<std::string> SubscribedSpaces(const Client& client) const EXCLUDES(mu_);

  // Ends every open connection of the user at once: they leave the table
  // together (no broadcast that starts afterwards reaches them) and their
  // queues are closed, so each writer sends what was already queued, then
  // the close frame, as for an unregistered connection. Returns how many
  // were closed. A connection the user opens later is not affected; the
  // account check refuses its handshake.
  size_t CloseUserConnections(std::string_view userID) EXCLUDES(mu_);

  // For the server's stop: ends every open connection as CloseUserConnections
  // does, marked going away, and from now on every new one right after its
  // handshake. Returns how many were open.
  size_t CloseAll() EXCLUDES(mu_);

  // Open connections, in all or of one user.
  size_t ConnectionCount() const EXCLUDES(mu_);
  size_t ConnectionCount(std::string_view userID) const EXCLUDES(mu_);

  // ---- for the connection's own reader and writer ----

  const HubOptions& Options() const { return options_; }
  // Adds the client to its user's list. When the user already has
  // maxConnectionsPerUser connections, the oldest is taken out of the table
  // and its queue closed, marked evicted. After CloseAll the client is not
  // added; its queue is closed at once, marked going away.
  void RegisterClient(const std::shared_ptr<Client>& client) EXCLUDES(mu_);
  // Removes it (the user's entry goes with its last connection) and closes
  // its send queue, so its writer ends.
  void UnregisterClient(const std::shared_ptr<Client>& client) EXCLUDES(mu_);
  // One text from the client: "ping" is answered with {"type":"pong"} on
  // the client's own queue, "subscribe"/"unsubscribe" change its spaces,
  // anything else (other types, broken JSON) is ignored.
  void HandleClientMessage(Client& client, std::string_view text);

 private:
  using Table = StringMap<std::vector<std::shared_ptr<Client>>>;

  // Refusal reason for the handshake, "" when it may go ahead; `status` is
  // set with it.
  std::string CheckHandshake(const http::Request& req, int& status) const;
  bool OriginAllowed(std::string_view origin) const;
  // Offers the message to every connection that may view the folder but
  // the actor's own. Takes the lock only to copy the recipients: the access
  // check reads the database.
  void OfferToFolder(std::string_view folderID, const model::Actor& actor, const SendQueue::Message& message)
      EXCLUDES(mu_);

  FolderAccessChecker* const accessChecker_;
  const HubOptions options_;
  // Guards, besides connections_ and closed_, every client's spaceIDs_: a
  // member of another class, which the analysis cannot tie to this lock.
  mutable SharedMutex mu_;
  Table connections_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // CloseAll was called
};

// Whether a change by `actor` is kept from the client: it is the actor's,
// and on the device he named, or he named none.
bool IsActorsOwn(const Client& client, const model::Actor& actor);

// {"type":type,"event":event} as one text; `event` is embedded verbatim
// (re-written by the one JSON writer), left out when empty. Nullopt when
// `event` is not a JSON text.
std::optional<std::string> EncodeHubMessage(std::string_view type, std::string_view event);

}  // namespace fernlow::live
