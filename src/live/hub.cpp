#include "live/hub.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

#include "auth/device_id.h"
#include "auth/token_middleware.h"
#include "base/json.h"
#include "base/log.h"
#include "http/reply.h"
#include "http/server/upgrade.h"
#include "live/hub_session.h"

namespace fernlow::live {

namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Some value of the header, split at commas, names `token` (any case).
bool HeaderHasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.GetAll(name)) {
    while (!value.empty()) {
      auto comma = value.find(',');
      if (http::EqualsIgnoreCase(Trimmed(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A key is the standard base64 form of 16 bytes: 22 symbols and "==".
bool IsValidChallengeKey(std::string_view key) {
  key = Trimmed(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

const SendQueue::Message& PongMessage() {
  static const SendQueue::Message pong = std::make_shared<const std::string>(R"({"type":"pong"})");
  return pong;
}

}  // namespace

std::optional<std::string> EncodeHubMessage(std::string_view type, std::string_view event) {
  boost::json::object message;
  message["type"] = type;
  if (!event.empty()) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(event, ec);
    if (ec) return std::nullopt;
    message["event"] = std::move(parsed);
  }
  return WriteJson(message);
}

Hub::Hub(FolderAccessChecker* access, HubOptions options) : accessChecker_(access), options_(std::move(options)) {}

Hub::~Hub() = default;

bool Hub::OriginAllowed(std::string_view origin) const {
  const auto& allowed = options_.allowedOrigins;
  if (allowed.empty()) return true;
  if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
  // Programs other than browsers send no Origin at all.
  return origin.empty();
}

// The checks a WebSocket server makes on the handshake, in this order, so
// that a refusal is answered here as a plain reply and the upgrade that
// follows cannot fail on the request's content.
std::string Hub::CheckHandshake(const http::Request& req, int& status) const {
  status = 400;
  if (!HeaderHasToken(req.headers, "Connection", "upgrade"))
    return "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
           "header";
  if (!HeaderHasToken(req.headers, "Upgrade", "websocket"))
    return "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' "
           "header";
  if (req.method != "GET") {
    status = 405;
    return "websocket: the client is not using the websocket protocol: request method is not GET";
  }
  if (req.version != "HTTP/1.1") return "websocket: the client is not using HTTP/1.1";
  if (Trimmed(req.headers.Get("Sec-WebSocket-Version")) != "13")
    return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  if (!OriginAllowed(req.headers.Get("Origin"))) {
    status = 403;
    return "websocket: request origin not allowed";
  }
  if (!IsValidChallengeKey(req.headers.Get("Sec-WebSocket-Key")))
    return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
           "16-byte length";
  return "";
}

http::Response Hub::HandleWebSocket(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  if (userID.empty()) return http::ErrorReply(401, "unauthorized");
  // The query names the device (a browser can set no header on the
  // handshake); an empty device_id names none, as it always did.
  std::string deviceID = req.Query("device_id");
  if (!deviceID.empty() && !auth::IsValidDeviceID(deviceID)) return http::ErrorJson(400, "invalid device id");
  if (deviceID.empty()) deviceID = auth::GetDeviceID(req);
  if (deviceID.empty()) deviceID = "default";

  int status = 0;
  if (std::string refused = CheckHandshake(req, status); !refused.empty()) {
    Logf("websocket upgrade error: {}", refused);
    http::Response r = http::ErrorReply(status, StatusText(status));
    r.headers.Set("Sec-Websocket-Version", "13");
    return r;
  }

  http::Response r;
  r.status = 101;
  r.upgrade = [this, userID = std::move(userID),
               deviceID = std::move(deviceID)](std::unique_ptr<http::UpgradedConnection> conn) mutable {
    StartWebSocketSession(*this, std::move(conn), std::move(userID), std::move(deviceID));
  };
  return r;
}

void Hub::RegisterClient(const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> oldest;
  {
    WriterLock lock(mu_);
    if (closed_) {
      lock.Unlock();
      client->goingAway_.store(true, std::memory_order_release);
      client->Send.Close();
      return;
    }
    auto& list = connections_[client->UserID];
    // The list is in order of registration, so the front is the oldest.
    if (!list.empty() && list.size() >= options_.maxConnectionsPerUser) {
      oldest = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(client);
  }
  if (oldest) {
    // Out of the table already, like an unregistered client; its own
    // unregistering later finds nothing to do.
    oldest->evicted_.store(true, std::memory_order_release);
    oldest->Send.Close();
  }
}

void Hub::UnregisterClient(const std::shared_ptr<Client>& client) {
  {
    WriterLock lock(mu_);
    auto it = connections_.find(client->UserID);
    if (it == connections_.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), client);
    if (pos == list.end()) return;
    list.erase(pos);
    if (list.empty()) connections_.erase(it);
  }
  // Out of the table first: no broadcast that starts from now on sees the
  // client, and an offer from one already under way is refused.
  client->Send.Close();
}

size_t Hub::CloseUserConnections(std::string_view userID) {
  std::vector<std::shared_ptr<Client>> closing;
  {
    WriterLock lock(mu_);
    auto it = connections_.find(userID);
    if (it == connections_.end()) return 0;
    closing = std::move(it->second);
    connections_.erase(it);
  }
  // Out of the table already; their own unregistering, when their readers
  // end, finds nothing to do.
  for (const auto& client : closing) client->Send.Close();
  return closing.size();
}

size_t Hub::CloseAll() {
  Table closing;
  {
    WriterLock lock(mu_);
    closed_ = true;
    closing.swap(connections_);
  }
  size_t n = 0;
  for (const auto& [userID, clients] : closing) {
    for (const auto& client : clients) {
      client->goingAway_.store(true, std::memory_order_release);
      client->Send.Close();
      ++n;
    }
  }
  return n;
}

bool IsActorsOwn(const Client& client, const model::Actor& actor) {
  return client.UserID == actor.UserID && (actor.DeviceID.empty() || client.DeviceID == actor.DeviceID);
}

void Hub::OfferToFolder(std::string_view folderID, const model::Actor& actor, const SendQueue::Message& message) {
  // The connections of each user but the actor's own, a list per user.
  std::vector<std::vector<std::shared_ptr<Client>>> recipients;
  {
    ReaderLock lock(mu_);
    recipients.reserve(connections_.size());
    for (const auto& [userID, clients] : connections_) {
      if (userID != actor.UserID) {
        recipients.push_back(clients);
        continue;
      }
      std::vector<std::shared_ptr<Client>> others;
      for (const auto& client : clients) {
        if (!IsActorsOwn(*client, actor)) others.push_back(client);
      }
      if (!others.empty()) recipients.push_back(std::move(others));
    }
  }
  // One check for all users, outside the lock: it reads the database, and
  // the lock must never keep a connection from registering. All checks come
  // first, the offers after them in one burst, so that the writers the
  // offers wake do not compete with the checks for the CPU.
  if (accessChecker_ != nullptr && !recipients.empty()) {
    std::vector<std::string> userIDs;
    userIDs.reserve(recipients.size());
    for (const auto& clients : recipients) userIDs.push_back(clients.front()->UserID);
    std::vector<bool> allowed = accessChecker_->HasFolderAccess(folderID, userIDs);
    size_t kept = 0;
    for (size_t i = 0; i < recipients.size(); ++i) {
      if (i >= allowed.size() || !allowed[i]) continue;
      if (kept != i) recipients[kept] = std::move(recipients[i]);
      ++kept;
    }
    recipients.resize(kept);
  }
  for (const auto& clients : recipients) {
    for (const auto& client : clients) client->Send.Offer(message);
  }
}

void Hub::BroadcastFileChange(const model::SyncEvent& event, std::string_view folderID, std::string_view actorDevice) {
  boost::json::object message;
  message["type"] = "file_changed";
  message["event"] = model::ToJson(event);
  OfferToFolder(folderID, {event.UserID, std::string(actorDevice)},
                std::make_shared<const std::string>(WriteJson(message)));
}

void Hub::BroadcastToFolder(std::string_view folderID, const model::Actor& actor, std::string message) {
  OfferToFolder(folderID, actor, std::make_shared<const std::string>(std::move(message)));
}

void Hub::BroadcastToUser(std::string_view userID, std::string_view type, std::string_view event) {
  auto text = EncodeHubMessage(type, event);
  if (!text) return;
  auto message = std::make_shared<const std::string>(std::move(*text));
  ReaderLock lock(mu_);
  auto it = connections_.find(userID);
  if (it == connections_.end()) return;
  for (const auto& client : it->second) client->Send.Offer(message);
}

void Hub::Subscribe(Client& client, const std::vector<std::string>& spaceIDs) {
  WriterLock lock(mu_);
  for (const auto& id : spaceIDs) {
    if (client.spaceIDs_.size() >= options_.maxSubscribedSpaces) break;
    client.spaceIDs_.insert(id);
  }
}

void Hub::Unsubscribe(Client& client, const std::vector<std::string>& spaceIDs) {
  WriterLock lock(mu_);
  for (const auto& id : spaceIDs) client.spaceIDs_.erase(id);
}

std::vector<std::string> Hub::SubscribedSpaces(const Client& client) const {
  ReaderLock lock(mu_);
  return {client.spaceIDs_.begin(), client.spaceIDs_.end()};
}

size_t Hub::ConnectionCount() const {
  ReaderLock lock(mu_);
  size_t n = 0;
  for (const auto& [userID, clients] : connections_) n += clients.size();
  return n;
}

size_t Hub::ConnectionCount(std::string_view userID) const {
  ReaderLock lock(mu_);
  auto it = connections_.find(userID);
  return it == connections_.end() ? 0 : it->second.size();
}

// A client message is {"type":…,"event":…}; keys match exactly, else
// ignoring case. Whatever does not decode is dropped without a reply.
void Hub::HandleClientMessage(Client& client, std::string_view text) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) return;
  std::string type;
  std::optional<boost::json::value> event;
  JsonFields message;
  message.Text("type", type).Custom("event", [&event](const boost::json::value& v) -> Status {
    event = v;
    return {};
  });
  if (!message.Decode(parsed)) return;

  if (type == "ping") {
    client.Send.Offer(PongMessage());
    return;
  }
  if (type != "subscribe" && type != "unsubscribe") return;
  // The payload is {"space_ids":[…]}; a missing one does not decode.
  if (!event) return;
  std::vector<std::string> spaceIDs;
  JsonFields payload;
  payload.TextList("space_ids", spaceIDs);
  if (!payload.Decode(*event)) return;
  if (type == "subscribe") Subscribe(client, spaceIDs);
  else Unsubscribe(client, spaceIDs);
}

}  // namespace fernlow::live
