// The notification hub: who a broadcast reaches (over clients registered
// straight in the table, reading their queues), and the WebSocket side over
// real connections to a real HTTP server: the handshake checks, pings and
// pongs, client messages, the read deadline and a client that never reads.
#include "live/hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server/server.h"

namespace fernlow::live {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Grants everything until Enforce() is called; from then on exactly the
// (user, folder) pairs it holds. Counts the checks made while enforcing.
class TableChecker : public FolderAccessChecker {
 public:
  void Enforce() { enforcing_ = true; }
  void Grant(const std::string& user, const std::string& folder) {
    std::lock_guard lock(mu_);
    grants_.insert({user, folder});
  }
  using FolderAccessChecker::HasFolderAccess;  // the many-user form loops over this one
  bool HasFolderAccess(std::string_view folderID, std::string_view userID) override {
    if (!enforcing_) return true;
    std::lock_guard lock(mu_);
    ++checks_;
    return grants_.contains({std::string(userID), std::string(folderID)});
  }
  int Checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::atomic<bool> enforcing_{false};
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> grants_;
  int checks_ = 0;
};

model::SyncEvent SampleEvent(const std::string& actor, const std::string& folder) {
  model::SyncEvent e;
  e.ID = "ev1";
  e.FileID = "file1";
  e.FolderID = folder;
  e.UserID = actor;
  e.Action = model::EventAction::Update;
  e.Path = "/a.txt";
  e.Timestamp = Timestamp{1735689600, 0, 0};  // 2025-01-01T00:00:00Z
  return e;
}

const std::string kFileChanged =
    R"({"type":"file_changed","event":{"id":"ev1","file_id":"file1","folder_id":"F","user_id":"A",)"
    R"("action":"update","path":"/a.txt","metadata":"","timestamp":"2025-01-01T00:00:00Z"}})";

// Everything waiting in a client's queue, oldest first.
std::vector<std::string> Drain(Client& c) {
  std::vector<std::string> out;
  for (auto t = c.Send.Take(); t.message; t = c.Send.Take()) out.push_back(*t.message);
  return out;
}

// ---- who a broadcast reaches ----

class HubTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Add(const std::string& user, const std::string& device = "default") {
    auto c = std::make_shared<Client>(user, device, 256, nullptr);
    hub_.RegisterClient(c);
    return c;
  }

  TableChecker checker_;
  Hub hub_{&checker_};
};

TEST_F(HubTableTest, FileChangeReachesViewersButNotTheActorNorOthers) {
  checker_.Enforce();
  checker_.Grant("A", "F");
  checker_.Grant("B", "F");
  auto a1 = Add("A", "laptop"), a2 = Add("A", "phone");
  auto b1 = Add("B", "laptop"), b2 = Add("B", "phone");
  auto c1 = Add("C");
  hub_.BroadcastFileChange(SampleEvent("A", "F"), "F", "");

  EXPECT_EQ(Drain(*b1), std::vector<std::string>{kFileChanged});
  EXPECT_EQ(Drain(*b2), std::vector<std::string>{kFileChanged});
  EXPECT_TRUE(Drain(*a1).empty());
  EXPECT_TRUE(Drain(*a2).empty());
  EXPECT_TRUE(Drain(*c1).empty());
  // One check per user visited, however many devices: B and C; none for
  // the actor.
  EXPECT_EQ(checker_.Checks(), 2);
}

// A change made from a named device reaches the actor's other devices; one
// that named none reaches none of his. Other users are not affected either
// way, and access still decides. Both broadcasts follow the same rule.
TEST_F(HubTableTest, TheActorsOtherDevicesHearOfChangesFromANamedDevice) {
  checker_.Enforce();
  for (const char* user : {"A", "B"}) checker_.Grant(user, "F");
  std::map<std::string, std::shared_ptr<Client>> clients = {
      {"A/laptop", Add("A", "laptop")}, {"A/phone", Add("A", "phone")},   {"A/default", Add("A")},
      {"B/laptop", Add("B", "laptop")}, {"C/laptop", Add("C", "laptop")},
  };
  struct Case {
    std::string device;             // the actor's (A's) named device
    std::set<std::string> reached;  // the connections that get the message
  };
  const Case cases[] = {
      {"laptop", {"A/phone", "A/default", "B/laptop"}},
      {"phone", {"A/laptop", "A/default", "B/laptop"}},
      {"default", {"A/laptop", "A/phone", "B/laptop"}},
      {"tablet", {"A/laptop", "A/phone", "A/default", "B/laptop"}},
      {"", {"B/laptop"}},
  };
  for (const auto& c : cases) {
    hub_.BroadcastFileChange(SampleEvent("A", "F"), "F", c.device);
    hub_.BroadcastToFolder("F", {"A", c.device}, "chunk");
    for (auto& [name, client] : clients) {
      const auto want =
          c.reached.contains(name) ? std::vector<std::string>{kFileChanged, "chunk"} : std::vector<std::string>{};
      EXPECT_EQ(Drain(*client), want) << "device \"" << c.device << "\", " << name;
    }
  }
}

TEST_F(HubTableTest, AccessIsCheckedOncePerUserWithTheSameDeliveries) {
  checker_.Enforce();
  checker_.Grant("B", "F");
  std::vector<std::shared_ptr<Client>> bs, cs;
  for (int i = 0; i < 50; ++i) {
    bs.push_back(Add("B", "b" + std::to_string(i)));
    cs.push_back(Add("C", "c" + std::to_string(i)));
  }
  hub_.BroadcastToFolder("F", {"A"}, "m");
  for (auto& b : bs) EXPECT_EQ(Drain(*b), std::vector<std::string>{"m"});
  for (auto& c : cs) EXPECT_TRUE(Drain(*c).empty());
  EXPECT_EQ(checker_.Checks(), 2);
}

TEST_F(HubTableTest, ANewConnectionBeyondTheBoundClosesTheUsersOldest) {
  HubOptions options;
  options.maxConnectionsPerUser = 3;
  Hub bounded(nullptr, options);
  auto open = [&](const std::string& user) {
    auto c = std::make_shared<Client>(user, "default", 256, nullptr);
    bounded.RegisterClient(c);
    return c;
  };
  auto a1 = open("A"), a2 = open("A"), a3 = open("A"), b1 = open("B");
  EXPECT_EQ(bounded.ConnectionCount("A"), 3u);
  EXPECT_FALSE(a1->Evicted());

  auto a4 = open("A");
  EXPECT_EQ(bounded.ConnectionCount("A"), 3u);
  EXPECT_TRUE(a1->Evicted());
  EXPECT_TRUE(a1->Send.Take().closed);
  for (const auto& kept : {a2, a3, a4, b1}) EXPECT_FALSE(kept->Evicted());

  auto a5 = open("A");
  EXPECT_TRUE(a2->Evicted());
  // The evicted ones get nothing more; the rest, and the other user, do.
  bounded.BroadcastToFolder("F", {}, "m");
  for (const auto& gone : {a1, a2}) EXPECT_TRUE(Drain(*gone).empty());
  for (const auto& kept : {a3, a4, a5, b1}) EXPECT_EQ(Drain(*kept), std::vector<std::string>{"m"});
  // Its own unregistering, when its reader ends, changes nothing.
  bounded.UnregisterClient(a1);
  EXPECT_EQ(bounded.ConnectionCount("A"), 3u);
  EXPECT_EQ(bounded.ConnectionCount(), 4u);
}

TEST_F(HubTableTest, CloseAllEndsEveryConnectionAndEachLaterOneGoingAway) {
  auto a1 = Add("A"), a2 = Add("A"), b = Add("B");
  EXPECT_EQ(hub_.CloseAll(), 3u);
  EXPECT_EQ(hub_.ConnectionCount(), 0u);
  auto late = Add("C");
  EXPECT_EQ(hub_.ConnectionCount(), 0u);
  for (const auto& c : {a1, a2, b, late}) {
    EXPECT_TRUE(c->GoingAway());
    EXPECT_FALSE(c->Evicted());
    EXPECT_TRUE(c->Send.Take().closed);
  }
  hub_.BroadcastToFolder("F", {}, "m");  // reaches nobody
  for (const auto& c : {a1, a2, b, late}) EXPECT_TRUE(Drain(*c).empty());
  hub_.UnregisterClient(a1);  // its reader's end changes nothing
  EXPECT_EQ(hub_.CloseAll(), 0u);
}

TEST_F(HubTableTest, SubscriptionsStopAtTheBoundAndKeepWhatIsHeld) {
  auto c = Add("A");
  // Ids sort as they are numbered, so the set reads in the order given.
  auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("s{:04}", i));
    return out;
  };
  hub_.Subscribe(*c, ids(0, 1200));
  EXPECT_EQ(hub_.SubscribedSpaces(*c), ids(0, 1000));
  // Already held ones are no news; new ones are ignored while full.
  hub_.Subscribe(*c, ids(990, 1010));
  EXPECT_EQ(hub_.SubscribedSpaces(*c), ids(0, 1000));
  // Room made by unsubscribing is filled again, in the order given.
  hub_.Unsubscribe(*c, ids(0, 2));
  hub_.HandleClientMessage(*c, R"({"type":"subscribe","event":{"space_ids":["s1500","s1400","s1300"]}})");
  auto expected = ids(2, 1000);
  expected.push_back("s1400");
  expected.push_back("s1500");
  EXPECT_EQ(hub_.SubscribedSpaces(*c), expected);
}

TEST_F(HubTableTest, WithoutCheckerEveryoneButTheExcludedUserIsReached) {
  Hub open;
  auto add = [&](const std::string& user) {
    auto c = std::make_shared<Client>(user, "default", 256, nullptr);
    open.RegisterClient(c);
    return c;
  };
  auto a = add("A"), b = add("B"), c = add("C");
  open.BroadcastToFolder("F", {"B"}, "m1");
  EXPECT_EQ(Drain(*a), std::vector<std::string>{"m1"});
  EXPECT_TRUE(Drain(*b).empty());
  EXPECT_EQ(Drain(*c), std::vector<std::string>{"m1"});
}

TEST_F(HubTableTest, BroadcastToUserWrapsTheEventAndSkipsAccessChecks) {
  checker_.Enforce();  // grants nothing
  auto a1 = Add("A"), a2 = Add("A"), b = Add("B");
  struct Case {
    std::string type, event, expected;  // expected "" = nothing sent
  } cases[] = {
      {"share_created", R"({"changed_by":"B","folder_id":"F","user_id":"A"})",
       R"({"type":"share_created","event":{"changed_by":"B","folder_id":"F","user_id":"A"}})"},
      // Re-written by the one writer: compact, HTML-safe.
      {"x", " [1, \"<b>\"] ", R"({"type":"x","event":[1,"\u003cb\u003e"]})"},
      {"bare", "", R"({"type":"bare"})"},
      {"broken", "{not json", ""},
      {"trailing", "{} {}", ""},
  };
  for (const auto& c : cases) {
    hub_.BroadcastToUser("A", c.type, c.event);
    auto expected = c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected};
    EXPECT_EQ(Drain(*a1), expected) << c.type;
    EXPECT_EQ(Drain(*a2), expected) << c.type;
  }
  EXPECT_TRUE(Drain(*b).empty());
  EXPECT_EQ(checker_.Checks(), 0);
}

TEST_F(HubTableTest, FullQueueDropsOnlyThatConnectionsMessagesUntilItDrains) {
  auto slow = Add("S"), fast = Add("F");
  for (int i = 0; i < 300; ++i) {
    hub_.BroadcastToFolder("X", {}, "m" + std::to_string(i));
    Drain(*fast);  // the fast one keeps up
  }
  auto got = Drain(*slow);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "m0");
  EXPECT_EQ(got.back(), "m255");
  hub_.BroadcastToFolder("X", {}, "after");
  EXPECT_EQ(Drain(*slow), std::vector<std::string>{"after"});
  EXPECT_EQ(Drain(*fast), std::vector<std::string>{"after"});
}

TEST_F(HubTableTest, UnregisteringClosesTheQueueAndDropsTheLastEntry) {
  auto a1 = Add("A"), a2 = Add("A");
  EXPECT_EQ(hub_.ConnectionCount("A"), 2u);
  hub_.UnregisterClient(a1);
  EXPECT_TRUE(a1->Send.Take().closed);
  EXPECT_FALSE(a1->Send.Offer(std::make_shared<const std::string>("late")));
  EXPECT_EQ(hub_.ConnectionCount("A"), 1u);
  hub_.UnregisterClient(a2);
  EXPECT_EQ(hub_.ConnectionCount("A"), 0u);
  EXPECT_EQ(hub_.ConnectionCount(), 0u);
  hub_.BroadcastToUser("A", "x", "");  // reaches nobody, harmlessly
  hub_.UnregisterClient(a2);           // a second time changes nothing
}

TEST_F(HubTableTest, ClientMessages) {
  auto c = Add("A");
  struct Case {
    std::string text;
    std::vector<std::string> replies;
    std::vector<std::string> spaces;  // subscriptions afterwards
  } cases[] = {
      {R"({"type":"ping"})", {R"({"type":"pong"})"}, {}},
      {R"({"TYPE":"ping","event":{"x":1}})", {R"({"type":"pong"})"}, {}},
      {R"({"type":"PING"})", {}, {}},
      {"ping", {}, {}},
      {R"({"type":"ping"} trailing)", {}, {}},
      {R"({"type":7})", {}, {}},
      {"[1,2]", {}, {}},
      {"null", {}, {}},
      {R"({"type":"unknown","event":{}})", {}, {}},
      {R"({"type":"subscribe","event":{"space_ids":["s2","s1"]}})", {}, {"s1", "s2"}},
      {R"({"type":"subscribe"})", {}, {"s1", "s2"}},
      {R"({"type":"subscribe","event":{"space_ids":"s3"}})", {}, {"s1", "s2"}},
      {R"({"type":"unsubscribe","event":{"space_ids":["s1","zz"]}})", {}, {"s2"}},
  };
  for (const auto& k : cases) {
    hub_.HandleClientMessage(*c, k.text);
    EXPECT_EQ(Drain(*c), k.replies) << k.text;
    EXPECT_EQ(hub_.SubscribedSpaces(*c), k.spaces) << k.text;
  }
  // Subscriptions do not decide delivery: folder access alone does.
  checker_.Enforce();
  hub_.BroadcastToFolder("F", {}, "m");
  EXPECT_TRUE(Drain(*c).empty());
  checker_.Grant("A", "F");
  hub_.BroadcastToFolder("F", {}, "m");
  EXPECT_EQ(Drain(*c), std::vector<std::string>{"m"});
}

// ---- over real connections ----

// A synchronous WebSocket client; reads fail after 20 s instead of hanging.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& user, const std::string& target = "/ws") {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    SetReceiveTimeout(ws_.next_layer(), 20);
    ws_.set_option(
        websocket::stream_base::decorator([user](websocket::request_type& r) { r.set("X-Test-User", user); }));
    ws_.handshake("127.0.0.1", target);
    ws_.text(true);
  }

  static void SetReceiveTimeout(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  std::string Read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  void Send(std::string_view text) { ws_.write(asio::buffer(text)); }
  websocket::stream<tcp::socket>& Ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// One raw HTTP exchange: the status line's code, the headers and the body
// (read until the server closes or the header says the body ends).
struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

class HubServerTest : public ::testing::Test {
 protected:
  // A null checker lets everyone receive everything.
  void Start(HubOptions options = {}, std::vector<std::string> origins = {}, FolderAccessChecker* access = nullptr) {
    options.allowedOrigins = std::move(origins);
    hub_ = std::make_unique<Hub>(access, options);
    // Stands in for the token check: the caller comes from a header.
    http::Middleware testUser = [](http::Handler next) -> http::Handler {
      return [next](http::Request& req) {
        if (auto u = req.headers.Get("X-Test-User"); !u.empty()) req.context["user_id"] = std::string(u);
        return next(req);
      };
    };
    router_.Get("/ws", http::Chain({testUser}, [this](http::Request& r) { return hub_->HandleWebSocket(r); }));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, router_.Build(), [](const http::Request&) { return false; });
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    server_.reset();  // stops the I/O threads before the hub goes
    hub_.reset();
  }

  // Waits (bounded) until the hub holds `n` connections of the user.
  bool WaitForConnections(const std::string& user, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (hub_->ConnectionCount(user) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  RawReply RawRequest(const std::vector<std::pair<std::string, std::string>>& headers, std::string method = "GET") {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    WsClient::SetReceiveTimeout(s, 20);
    bhttp::request<bhttp::empty_body> req(bhttp::string_to_verb(method), "/ws", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    bhttp::write(s, req);
    beast::flat_buffer b;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(false);
    bhttp::read_header(s, b, parser);
    RawReply out;
    out.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) out.headers[std::string(f.name_string())] = std::string(f.value());
    if (out.status != 101) {
      bhttp::read(s, b, parser);
      out.body = parser.get().body();
    }
    return out;
  }

  http::Router router_;
  TableChecker checker_;  // for tests that pass it to Start()
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

const std::vector<std::pair<std::string, std::string>> kHandshake = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

std::vector<std::pair<std::string, std::string>> HandshakeWith(std::vector<std::pair<std::string, std::string>> changes,
                                                               const std::string& user = "A") {
  auto h = kHandshake;
  h.push_back({"X-Test-User", user});
  for (auto& [k, v] : changes) {
    std::erase_if(h, [&](const auto& f) { return f.first == k; });
    if (!v.empty()) h.push_back({k, v});
  }
  return h;
}

TEST_F(HubServerTest, HandshakeChecks) {
  Start({}, {"https://app.example", "https://other.example"});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no Origin", HandshakeWith({}), 101, ""},
      {"allowed Origin", HandshakeWith({{"Origin", "https://other.example"}}), 101, ""},
      {"foreign Origin", HandshakeWith({{"Origin", "https://evil.example"}}), 403, "Forbidden\n"},
      {"Origin differs in case", HandshakeWith({{"Origin", "https://APP.example"}}), 403, "Forbidden\n"},
      {"no caller", HandshakeWith({{"X-Test-User", ""}}), 401, "unauthorized\n"},
      {"no Upgrade", HandshakeWith({{"Upgrade", ""}}), 400, "Bad Request\n"},
      {"Connection without upgrade", HandshakeWith({{"Connection", "keep-alive"}}), 400, "Bad Request\n"},
      {"Connection list", HandshakeWith({{"Connection", "keep-alive, Upgrade"}}), 101, ""},
      {"wrong version", HandshakeWith({{"Sec-WebSocket-Version", "8"}}), 400, "Bad Request\n"},
      {"short key", HandshakeWith({{"Sec-WebSocket-Key", "c2hvcnQ="}}), 400, "Bad Request\n"},
      {"no key", HandshakeWith({{"Sec-WebSocket-Key", ""}}), 400, "Bad Request\n"},
  };
  for (const auto& c : cases) {
    RawReply r = RawRequest(c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 400 || c.status == 403) {
      EXPECT_EQ(r.headers["Sec-Websocket-Version"], "13") << c.name;
      EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8") << c.name;
    }
    if (c.status == 101) {
      EXPECT_EQ(r.headers["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << c.name;
    }
  }
}

TEST_F(HubServerTest, DeliveryPingAndIgnoredMessagesOverTheWire) {
  checker_.Enforce();
  checker_.Grant("B", "F");
  Start({}, {}, &checker_);
  WsClient a(port_, "A"), b1(port_, "B", "/ws?device_id=laptop"), b2(port_, "B"), c(port_, "C");
  // A client holding its 101 is already registered.
  EXPECT_EQ(hub_->ConnectionCount(), 4u);

  hub_->BroadcastFileChange(SampleEvent("A", "F"), "F", "");
  for (const char* user : {"A", "B", "C"}) hub_->BroadcastToUser(user, "marker", "");
  EXPECT_EQ(b1.Read(), kFileChanged);
  EXPECT_EQ(b2.Read(), kFileChanged);
  EXPECT_EQ(b1.Read(), R"({"type":"marker"})");
  EXPECT_EQ(a.Read(), R"({"type":"marker"})");
  EXPECT_EQ(c.Read(), R"({"type":"marker"})");

  // Ignored messages get no reply and keep the connection; "ping" gets
  // exactly {"type":"pong"}.
  for (const char* ignored : {"not json", "{\"type\":\"nope\"}", "[]", "{\"type\":\"subscribe\"}"}) a.Send(ignored);
  a.Send(R"({"type":"ping"})");
  EXPECT_EQ(a.Read(), R"({"type":"pong"})");
  EXPECT_EQ(hub_->ConnectionCount("A"), 1u);

  // A close from the client unregisters it; the user's entry goes with its
  // last connection.
  c.Ws().close(websocket::close_code::normal);
  EXPECT_TRUE(WaitForConnections("C", 0));
  b1.Ws().next_layer().close();  // a broken connection
  EXPECT_TRUE(WaitForConnections("B", 1));
}

// The close code a client got: its next read must fail with "closed".
int CloseCodeSeen(WsClient& c) {
  try {
    for (;;) c.Read();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::closed) << e.what();
  }
  return static_cast<int>(c.Ws().reason().code);
}

TEST_F(HubServerTest, MessageAboveTheBoundClosesWith1009) {
  Start();
  const size_t bound = HubOptions{}.maxMessageBytes;
  ASSERT_EQ(bound, 64u * 1024);
  // A ping padded to a given length, with the padding in the ignored event.
  auto paddedPing = [](size_t length) {
    std::string head = R"({"type":"ping","event":")", tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  WsClient c(port_, "A");
  c.Send(paddedPing(bound));
  EXPECT_EQ(c.Read(), R"({"type":"pong"})");
  c.Send(paddedPing(bound + 1));
  EXPECT_EQ(CloseCodeSeen(c), 1009);
  EXPECT_TRUE(WaitForConnections("A", 0));
}

TEST_F(HubServerTest, TheOldestConnectionOfAUserMakesRoomWith1008) {
  HubOptions options;
  options.maxConnectionsPerUser = 2;
  Start(options);
  WsClient a1(port_, "A");
  WsClient a2(port_, "A");
  WsClient b(port_, "B");
  WsClient a3(port_, "A");
  EXPECT_EQ(CloseCodeSeen(a1), 1008);
  EXPECT_EQ(a1.Ws().reason().reason, "too many connections");
  for (WsClient* kept : {&a2, &a3, &b}) {
    kept->Send(R"({"type":"ping"})");
    EXPECT_EQ(kept->Read(), R"({"type":"pong"})");
  }
  EXPECT_TRUE(WaitForConnections("A", 2));
  EXPECT_EQ(hub_->ConnectionCount("B"), 1u);
}

// The server's stop as the hub takes part in it: no new connection, every
// open one closed with 1001, and the server's wait ends with their closes.
TEST_F(HubServerTest, AStopSaysGoingAwayToEveryConnection) {
  Start();
  WsClient a(port_, "A");
  WsClient b(port_, "B");
  server_->BeginStop();
  EXPECT_THROW(WsClient(port_, "C"), boost::system::system_error);
  hub_->CloseAll();
  for (WsClient* c : {&a, &b}) EXPECT_EQ(CloseCodeSeen(*c), 1001);
  EXPECT_TRUE(server_->FinishStop(20s));
}

TEST_F(HubServerTest, AConnectionOpenedAfterCloseAllIsClosedGoingAway) {
  Start();
  hub_->CloseAll();
  WsClient late(port_, "A");
  EXPECT_EQ(CloseCodeSeen(late), 1001);
  EXPECT_EQ(hub_->ConnectionCount(), 0u);
}

TEST_F(HubServerTest, SilentClientIsDroppedAfterTheReadDeadlineAndAnsweringOneStays) {
  HubOptions options = HubOptions::WithReadDeadline(400ms);
  Start(options);
  // The well-behaved client answers pings while it reads (Beast does);
  // each one it answered is counted.
  WsClient good(port_, "G");
  std::mutex pingsMu;
  std::condition_variable pingsSeen;
  int pings = 0;
  good.Ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(pingsMu);
    ++pings;
    pingsSeen.notify_all();
  });
  std::atomic<bool> goodOpen{true};
  std::string lastGood;
  std::thread reader([&] {
    try {
      for (;;) {
        lastGood = good.Read();
        if (lastGood == R"({"type":"stop"})") return;
      }
    } catch (...) {
      goodOpen = false;
    }
  });

  // The silent one completes the handshake and never reads again, so it
  // never answers a ping.
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), port_});
  WsClient::SetReceiveTimeout(silent, 20);
  auto headers = HandshakeWith({}, "S");
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n";
  // Taken before the request goes out: the server's deadline cannot start
  // earlier, while after the write it may already be running.
  auto connected = std::chrono::steady_clock::now();
  asio::write(silent, asio::buffer(request));
  ASSERT_TRUE(WaitForConnections("S", 1));
  // The server closes it: reading what it sent (the 101 and pings) ends in EOF.
  boost::system::error_code ec;
  char sink[4096];
  while (!ec) silent.read_some(asio::buffer(sink), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GE(std::chrono::steady_clock::now() - connected, options.readDeadline);
  EXPECT_TRUE(WaitForConnections("S", 0));

  // Several deadlines later the answering client is still served: six
  // more pings, one each half deadline.
  {
    std::unique_lock lock(pingsMu);
    const int wanted = pings + 6;
    EXPECT_TRUE(pingsSeen.wait_for(lock, 30s, [&] { return pings >= wanted; })) << pings << " pings";
  }
  hub_->BroadcastToUser("G", "stop", "");
  reader.join();
  EXPECT_TRUE(goodOpen);
  EXPECT_EQ(lastGood, R"({"type":"stop"})");
  EXPECT_EQ(hub_->ConnectionCount("G"), 1u);
}

// A client that takes as little as the kernel allows and reads only when
// its test says so, its handshake done.
struct StalledClient {
  StalledClient(asio::io_context& io, uint16_t port, const std::string& user) : socket(io), ws(socket) {
    socket.open(tcp::v4());
    int small = 4096;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(
        websocket::stream_base::decorator([user](websocket::request_type& r) { r.set("X-Test-User", user); }));
    ws.handshake("127.0.0.1", "/ws");
  }
  tcp::socket socket;
  websocket::stream<tcp::socket&> ws;
};

// A write that cannot finish within the write deadline drops its client;
// a client written to without pause for several deadlines, each write
// quick, stays.
TEST_F(HubServerTest, AStalledWriteDropsItsClientAndABusyOneStays) {
  HubOptions options;
  options.writeDeadline = 300ms;
  Start(options);
  asio::io_context io;
  WsClient busy(port_, "R");
  StalledClient stalled(io, port_, "S");
  ASSERT_TRUE(WaitForConnections("S", 1));

  const std::string big(64 << 10, 'x');
  for (int i = 0; i < 200; ++i) hub_->BroadcastToUser("S", "big", "\"" + big + "\"");
  const auto until = std::chrono::steady_clock::now() + 6 * options.writeDeadline;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    hub_->BroadcastToUser("R", "n", std::to_string(i));
    ASSERT_EQ(busy.Read(), R"({"type":"n","event":)" + std::to_string(i) + "}");
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(WaitForConnections("S", 0));
  EXPECT_EQ(hub_->ConnectionCount("R"), 1u);
}

TEST_F(HubServerTest, ClientThatNeverReadsDelaysNobodyAndLosesOnlyItsOwnMessages) {
  HubOptions options;
  options.writeDeadline = 120s;  // keep the stalled one connected throughout
  Start(options);
  asio::io_context io;
  WsClient reader(port_, "R");
  StalledClient stalled(io, port_, "S");

  // Every broadcast returns at once; the reader gets each of its messages
  // while the stalled client's queue fills up and overflows.
  const std::string big(64 << 10, 'x');
  const int kRounds = 600;
  for (int i = 0; i < kRounds; ++i) {
    hub_->BroadcastToUser("S", "big", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + big + "\"}");
    hub_->BroadcastToUser("R", "n", std::to_string(i));
    ASSERT_EQ(reader.Read(), R"({"type":"n","event":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(hub_->ConnectionCount("S"), 1u);

  // Now the stalled client reads: an unbroken run from the first message,
  // fewer than were sent, and then a later message, offered until the
  // queue has room for it again.
  WsClient::SetReceiveTimeout(stalled.socket, 20);
  std::vector<int> bigs;
  std::string after;
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    try {
      for (;;) {
        beast::flat_buffer b;
        stalled.ws.read(b);
        std::string m = beast::buffers_to_string(b.data());
        auto n = m.find("\"n\":");
        if (!m.starts_with(R"({"type":"big")") || n == std::string::npos) {
          after = m;
          break;
        }
        bigs.push_back(std::stoi(m.substr(n + 4)));
      }
    } catch (...) {
    }
    done = true;
  });
  for (int i = 0; i < 2000 && !done; ++i) {
    hub_->BroadcastToUser("S", "later", "");
    std::this_thread::sleep_for(10ms);
  }
  drainer.join();
  EXPECT_EQ(after, R"({"type":"later"})");
  ASSERT_GE(bigs.size(), 256u);
  EXPECT_LT(bigs.size(), static_cast<size_t>(kRounds));
  for (size_t i = 0; i < bigs.size(); ++i) ASSERT_EQ(bigs[i], static_cast<int>(i));
}

}  // namespace
}  // namespace fernlow::live
