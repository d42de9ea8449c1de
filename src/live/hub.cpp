#include "live/hub.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <mutex>

#include "auth/token_middleware.h"
#include "base/json.h"
#include "base/log.h"
#include "http/reply.h"
#include "http/server/upgrade.h"
#include "live/hub_session.h"

namespace fernlow::live {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Some value of the header, split at commas, names `token` (any case).
bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.getAll(name)) {
    while (!value.empty()) {
      auto comma = value.find(',');
      if (http::equalsIgnoreCase(trimmed(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A key is the standard base64 form of 16 bytes: 22 symbols and "==".
bool isValidChallengeKey(std::string_view key) {
  key = trimmed(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

const SendQueue::Message& pongMessage() {
  static const SendQueue::Message pong = std::make_shared<const std::string>(R"({"type":"pong"})");
  return pong;
}

}  // namespace

std::optional<std::string> encodeHubMessage(std::string_view type, std::string_view event) {
  boost::json::object message;
  message["type"] = type;
  if (!event.empty()) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(event, ec);
    if (ec) return std::nullopt;
    message["event"] = std::move(parsed);
  }
  return writeJson(message);
}

Hub::Hub(FolderAccessChecker* access, HubOptions options) : accessChecker_(access), options_(std::move(options)) {}

Hub::~Hub() = default;

bool Hub::originAllowed(std::string_view origin) const {
  const auto& allowed = options_.allowedOrigins;
  if (allowed.empty()) return true;
  if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
  // Programs other than browsers send no Origin at all.
  return origin.empty();
}

// The checks a WebSocket server makes on the handshake, in this order, so
// that a refusal is answered here as a plain reply and the upgrade that
// follows cannot fail on the request's content.
std::string Hub::checkHandshake(const http::Request& req, int& status) const {
  status = 400;
  if (!headerHasToken(req.headers, "Connection", "upgrade"))
    return "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
           "header";
  if (!headerHasToken(req.headers, "Upgrade", "websocket"))
    return "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' "
           "header";
  if (req.method != "GET") {
    status = 405;
    return "websocket: the client is not using the websocket protocol: request method is not GET";
  }
  if (req.version != "HTTP/1.1") return "websocket: the client is not using HTTP/1.1";
  if (trimmed(req.headers.get("Sec-WebSocket-Version")) != "13")
    return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  if (!originAllowed(req.headers.get("Origin"))) {
    status = 403;
    return "websocket: request origin not allowed";
  }
  if (!isValidChallengeKey(req.headers.get("Sec-WebSocket-Key")))
    return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
           "16-byte length";
  return "";
}

http::Response Hub::HandleWebSocket(http::Request& req) {
  std::string userID = auth::GetUserID(req);
  if (userID.empty()) return http::errorReply(401, "unauthorized");
  std::string deviceID = req.query("device_id");
  if (deviceID.empty()) deviceID = "default";

  int status = 0;
  if (std::string refused = checkHandshake(req, status); !refused.empty()) {
    logf("websocket upgrade error: {}", refused);
    http::Response r = http::errorReply(status, statusText(status));
    r.headers.set("Sec-Websocket-Version", "13");
    return r;
  }

  http::Response r;
  r.status = 101;
  r.upgrade = [this, userID = std::move(userID),
               deviceID = std::move(deviceID)](std::unique_ptr<http::UpgradedConnection> conn) mutable {
    startWebSocketSession(*this, std::move(conn), std::move(userID), std::move(deviceID));
  };
  return r;
}

void Hub::registerClient(const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> oldest;
  {
    std::unique_lock lock(mu_);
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
    oldest->Send.close();
  }
}

void Hub::unregisterClient(const std::shared_ptr<Client>& client) {
  {
    std::unique_lock lock(mu_);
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
  client->Send.close();
}

void Hub::offerToFolder(std::string_view folderID, std::string_view excludeUserID,
                        const SendQueue::Message& message) {
  // The connections of each user but the excluded one, a list per user.
  std::vector<std::vector<std::shared_ptr<Client>>> recipients;
  {
    std::shared_lock lock(mu_);
    recipients.reserve(connections_.size());
    for (const auto& [userID, clients] : connections_) {
      if (userID != excludeUserID) recipients.push_back(clients);
    }
  }
  // One check per user, outside the lock: a check is a database query, and
  // the lock must never keep a connection from registering. All checks come
  // first, the offers after them in one burst, so that the writers the
  // offers wake do not compete with the checks for the CPU.
  if (accessChecker_ != nullptr) {
    std::erase_if(recipients, [&](const std::vector<std::shared_ptr<Client>>& clients) {
      return !accessChecker_->HasFolderAccess(folderID, clients.front()->UserID);
    });
  }
  for (const auto& clients : recipients) {
    for (const auto& client : clients) client->Send.offer(message);
  }
}

void Hub::BroadcastFileChange(const model::SyncEvent& event, std::string_view folderID) {
  boost::json::object message;
  message["type"] = "file_changed";
  message["event"] = model::toJson(event);
  offerToFolder(folderID, event.UserID, std::make_shared<const std::string>(writeJson(message)));
}

void Hub::BroadcastToFolder(std::string_view folderID, std::string_view excludeUserID, std::string message) {
  offerToFolder(folderID, excludeUserID, std::make_shared<const std::string>(std::move(message)));
}

void Hub::BroadcastToUser(std::string_view userID, std::string_view type, std::string_view event) {
  auto text = encodeHubMessage(type, event);
  if (!text) return;
  auto message = std::make_shared<const std::string>(std::move(*text));
  std::shared_lock lock(mu_);
  auto it = connections_.find(userID);
  if (it == connections_.end()) return;
  for (const auto& client : it->second) client->Send.offer(message);
}

void Hub::Subscribe(Client& client, const std::vector<std::string>& spaceIDs) {
  std::unique_lock lock(mu_);
  for (const auto& id : spaceIDs) {
    if (client.SpaceIDs.size() >= options_.maxSubscribedSpaces) break;
    client.SpaceIDs.insert(id);
  }
}

void Hub::Unsubscribe(Client& client, const std::vector<std::string>& spaceIDs) {
  std::unique_lock lock(mu_);
  for (const auto& id : spaceIDs) client.SpaceIDs.erase(id);
}

std::vector<std::string> Hub::SubscribedSpaces(const Client& client) const {
  std::shared_lock lock(mu_);
  return {client.SpaceIDs.begin(), client.SpaceIDs.end()};
}

size_t Hub::ConnectionCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [userID, clients] : connections_) n += clients.size();
  return n;
}

size_t Hub::ConnectionCount(std::string_view userID) const {
  std::shared_lock lock(mu_);
  auto it = connections_.find(userID);
  return it == connections_.end() ? 0 : it->second.size();
}

// A client message is {"type":…,"event":…}; keys match exactly, else
// ignoring case. Whatever does not decode is dropped without a reply.
void Hub::handleClientMessage(Client& client, std::string_view text) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) return;
  std::string type;
  std::optional<boost::json::value> event;
  JsonFields message;
  message.text("type", type).custom("event", [&event](const boost::json::value& v) -> Status {
    event = v;
    return {};
  });
  if (!message.decode(parsed)) return;

  if (type == "ping") {
    client.Send.offer(pongMessage());
    return;
  }
  if (type != "subscribe" && type != "unsubscribe") return;
  // The payload is {"space_ids":[…]}; a missing one does not decode.
  if (!event) return;
  std::vector<std::string> spaceIDs;
  JsonFields payload;
  payload.textList("space_ids", spaceIDs);
  if (!payload.decode(*event)) return;
  if (type == "subscribe") Subscribe(client, spaceIDs);
  else Unsubscribe(client, spaceIDs);
}

}  // namespace fernlow::live
