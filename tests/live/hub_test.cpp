// The notification hub: who a broadcast reaches (over clients registered
// straight in the table, reading their queues), and the WebSocket side over
// real connections to a real HTTP server: the handshake checks, pings and
// pongs, client messages, the read deadline and a client that never reads.
#include "live/hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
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

// Grants everything until enforce() is called; from then on exactly the
// (user, folder) pairs it holds. Counts the checks made while enforcing.
class TableChecker : public FolderAccessChecker {
 public:
  void enforce() { enforcing_ = true; }
  void grant(const std::string& user, const std::string& folder) {
    std::lock_guard lock(mu_);
    grants_.insert({user, folder});
  }
  bool HasFolderAccess(std::string_view folderID, std::string_view userID) override {
    if (!enforcing_) return true;
    std::lock_guard lock(mu_);
    ++checks_;
    return grants_.contains({std::string(userID), std::string(folderID)});
  }
  int checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::atomic<bool> enforcing_{false};
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> grants_;
  int checks_ = 0;
};

model::SyncEvent sampleEvent(const std::string& actor, const std::string& folder) {
  model::SyncEvent e;
  e.ID = "ev1";
  e.FileID = "file1";
  e.FolderID = folder;
  e.UserID = actor;
  e.Action = "update";
  e.Path = "/a.txt";
  e.Timestamp = Timestamp{1735689600, 0, 0};  // 2025-01-01T00:00:00Z
  return e;
}

const std::string kFileChanged =
    R"({"type":"file_changed","event":{"id":"ev1","file_id":"file1","folder_id":"F","user_id":"A",)"
    R"("action":"update","path":"/a.txt","metadata":"","timestamp":"2025-01-01T00:00:00Z"}})";

// Everything waiting in a client's queue, oldest first.
std::vector<std::string> drain(Client& c) {
  std::vector<std::string> out;
  for (auto t = c.Send.take(); t.message; t = c.Send.take()) out.push_back(*t.message);
  return out;
}

// ---- who a broadcast reaches ----

class HubTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> add(const std::string& user, const std::string& device = "default") {
    auto c = std::make_shared<Client>(user, device, 256, nullptr);
    hub.registerClient(c);
    return c;
  }

  TableChecker checker;
  Hub hub{&checker};
};

TEST_F(HubTableTest, FileChangeReachesViewersButNotTheActorNorOthers) {
  checker.enforce();
  checker.grant("A", "F");
  checker.grant("B", "F");
  auto a1 = add("A", "laptop"), a2 = add("A", "phone");
  auto b1 = add("B", "laptop"), b2 = add("B", "phone");
  auto c1 = add("C");
  hub.BroadcastFileChange(sampleEvent("A", "F"), "F");

  EXPECT_EQ(drain(*b1), std::vector<std::string>{kFileChanged});
  EXPECT_EQ(drain(*b2), std::vector<std::string>{kFileChanged});
  EXPECT_TRUE(drain(*a1).empty());
  EXPECT_TRUE(drain(*a2).empty());
  EXPECT_TRUE(drain(*c1).empty());
  // One check per user visited, however many devices: B and C; none for
  // the actor.
  EXPECT_EQ(checker.checks(), 2);
}

TEST_F(HubTableTest, AccessIsCheckedOncePerUserWithTheSameDeliveries) {
  checker.enforce();
  checker.grant("B", "F");
  std::vector<std::shared_ptr<Client>> bs, cs;
  for (int i = 0; i < 50; ++i) {
    bs.push_back(add("B", "b" + std::to_string(i)));
    cs.push_back(add("C", "c" + std::to_string(i)));
  }
  hub.BroadcastToFolder("F", "A", "m");
  for (auto& b : bs) EXPECT_EQ(drain(*b), std::vector<std::string>{"m"});
  for (auto& c : cs) EXPECT_TRUE(drain(*c).empty());
  EXPECT_EQ(checker.checks(), 2);
}

TEST_F(HubTableTest, ANewConnectionBeyondTheBoundClosesTheUsersOldest) {
  HubOptions options;
  options.maxConnectionsPerUser = 3;
  Hub bounded(nullptr, options);
  auto open = [&](const std::string& user) {
    auto c = std::make_shared<Client>(user, "default", 256, nullptr);
    bounded.registerClient(c);
    return c;
  };
  auto a1 = open("A"), a2 = open("A"), a3 = open("A"), b1 = open("B");
  EXPECT_EQ(bounded.ConnectionCount("A"), 3u);
  EXPECT_FALSE(a1->evicted());

  auto a4 = open("A");
  EXPECT_EQ(bounded.ConnectionCount("A"), 3u);
  EXPECT_TRUE(a1->evicted());
  EXPECT_TRUE(a1->Send.take().closed);
  for (const auto& kept : {a2, a3, a4, b1}) EXPECT_FALSE(kept->evicted());

  auto a5 = open("A");
  EXPECT_TRUE(a2->evicted());
  // The evicted ones get nothing more; the rest, and the other user, do.
  bounded.BroadcastToFolder("F", "", "m");
  for (const auto& gone : {a1, a2}) EXPECT_TRUE(drain(*gone).empty());
  for (const auto& kept : {a3, a4, a5, b1}) EXPECT_EQ(drain(*kept), std::vector<std::string>{"m"});
  // Its own unregistering, when its reader ends, changes nothing.
  bounded.unregisterClient(a1);
  EXPECT_EQ(bounded.ConnectionCount("A"), 3u);
  EXPECT_EQ(bounded.ConnectionCount(), 4u);
}

TEST_F(HubTableTest, SubscriptionsStopAtTheBoundAndKeepWhatIsHeld) {
  auto c = add("A");
  // Ids sort as they are numbered, so the set reads in the order given.
  auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("s{:04}", i));
    return out;
  };
  hub.Subscribe(*c, ids(0, 1200));
  EXPECT_EQ(hub.SubscribedSpaces(*c), ids(0, 1000));
  // Already held ones are no news; new ones are ignored while full.
  hub.Subscribe(*c, ids(990, 1010));
  EXPECT_EQ(hub.SubscribedSpaces(*c), ids(0, 1000));
  // Room made by unsubscribing is filled again, in the order given.
  hub.Unsubscribe(*c, ids(0, 2));
  hub.handleClientMessage(*c, R"({"type":"subscribe","event":{"space_ids":["s1500","s1400","s1300"]}})");
  auto expected = ids(2, 1000);
  expected.push_back("s1400");
  expected.push_back("s1500");
  EXPECT_EQ(hub.SubscribedSpaces(*c), expected);
}

TEST_F(HubTableTest, WithoutCheckerEveryoneButTheExcludedUserIsReached) {
  Hub open;
  auto add = [&](const std::string& user) {
    auto c = std::make_shared<Client>(user, "default", 256, nullptr);
    open.registerClient(c);
    return c;
  };
  auto a = add("A"), b = add("B"), c = add("C");
  open.BroadcastToFolder("F", "B", "m1");
  EXPECT_EQ(drain(*a), std::vector<std::string>{"m1"});
  EXPECT_TRUE(drain(*b).empty());
  EXPECT_EQ(drain(*c), std::vector<std::string>{"m1"});
}

TEST_F(HubTableTest, BroadcastToUserWrapsTheEventAndSkipsAccessChecks) {
  checker.enforce();  // grants nothing
  auto a1 = add("A"), a2 = add("A"), b = add("B");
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
    hub.BroadcastToUser("A", c.type, c.event);
    auto expected = c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected};
    EXPECT_EQ(drain(*a1), expected) << c.type;
    EXPECT_EQ(drain(*a2), expected) << c.type;
  }
  EXPECT_TRUE(drain(*b).empty());
  EXPECT_EQ(checker.checks(), 0);
}

TEST_F(HubTableTest, FullQueueDropsOnlyThatConnectionsMessagesUntilItDrains) {
  auto slow = add("S"), fast = add("F");
  for (int i = 0; i < 300; ++i) {
    hub.BroadcastToFolder("X", "", "m" + std::to_string(i));
    drain(*fast);  // the fast one keeps up
  }
  auto got = drain(*slow);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "m0");
  EXPECT_EQ(got.back(), "m255");
  hub.BroadcastToFolder("X", "", "after");
  EXPECT_EQ(drain(*slow), std::vector<std::string>{"after"});
  EXPECT_EQ(drain(*fast), std::vector<std::string>{"after"});
}

TEST_F(HubTableTest, UnregisteringClosesTheQueueAndDropsTheLastEntry) {
  auto a1 = add("A"), a2 = add("A");
  EXPECT_EQ(hub.ConnectionCount("A"), 2u);
  hub.unregisterClient(a1);
  EXPECT_TRUE(a1->Send.take().closed);
  EXPECT_FALSE(a1->Send.offer(std::make_shared<const std::string>("late")));
  EXPECT_EQ(hub.ConnectionCount("A"), 1u);
  hub.unregisterClient(a2);
  EXPECT_EQ(hub.ConnectionCount("A"), 0u);
  EXPECT_EQ(hub.ConnectionCount(), 0u);
  hub.BroadcastToUser("A", "x", "");  // reaches nobody, harmlessly
  hub.unregisterClient(a2);            // a second time changes nothing
}

TEST_F(HubTableTest, ClientMessages) {
  auto c = add("A");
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
    hub.handleClientMessage(*c, k.text);
    EXPECT_EQ(drain(*c), k.replies) << k.text;
    EXPECT_EQ(hub.SubscribedSpaces(*c), k.spaces) << k.text;
  }
  // Subscriptions do not decide delivery: folder access alone does.
  checker.enforce();
  hub.BroadcastToFolder("F", "", "m");
  EXPECT_TRUE(drain(*c).empty());
  checker.grant("A", "F");
  hub.BroadcastToFolder("F", "", "m");
  EXPECT_EQ(drain(*c), std::vector<std::string>{"m"});
}

// ---- over real connections ----

// A synchronous WebSocket client; reads fail after 20 s instead of hanging.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& user, const std::string& target = "/ws") {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    setReceiveTimeout(ws_.next_layer(), 20);
    ws_.set_option(websocket::stream_base::decorator(
        [user](websocket::request_type& r) { r.set("X-Test-User", user); }));
    ws_.handshake("127.0.0.1", target);
    ws_.text(true);
  }

  static void setReceiveTimeout(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  std::string read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  void send(std::string_view text) { ws_.write(asio::buffer(text)); }
  websocket::stream<tcp::socket>& ws() { return ws_; }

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
  void start(HubOptions options = {}, std::vector<std::string> origins = {}, FolderAccessChecker* access = nullptr) {
    options.allowedOrigins = std::move(origins);
    hub = std::make_unique<Hub>(access, options);
    // Stands in for the token check: the caller comes from a header.
    http::Middleware testUser = [](http::Handler next) -> http::Handler {
      return [next](http::Request& req) {
        if (auto u = req.headers.get("X-Test-User"); !u.empty()) req.context["user_id"] = std::string(u);
        return next(req);
      };
    };
    router.get("/ws", http::chain({testUser}, [this](http::Request& r) { return hub->HandleWebSocket(r); }));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server = std::make_unique<http::Server>(o, router.build(), [](const http::Request&) { return false; });
    ASSERT_TRUE(server->listen());
    server->start();
    port = server->port();
  }
  void TearDown() override {
    server.reset();  // stops the I/O threads before the hub goes
    hub.reset();
  }

  // Waits (bounded) until the hub holds `n` connections of the user.
  bool waitForConnections(const std::string& user, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (hub->ConnectionCount(user) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  RawReply rawRequest(const std::vector<std::pair<std::string, std::string>>& headers, std::string method = "GET") {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    WsClient::setReceiveTimeout(s, 20);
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

  http::Router router;
  TableChecker checker;  // for tests that pass it to start()
  std::unique_ptr<Hub> hub;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
};

const std::vector<std::pair<std::string, std::string>> kHandshake = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

std::vector<std::pair<std::string, std::string>> handshakeWith(
    std::vector<std::pair<std::string, std::string>> changes, const std::string& user = "A") {
  auto h = kHandshake;
  h.push_back({"X-Test-User", user});
  for (auto& [k, v] : changes) {
    std::erase_if(h, [&](const auto& f) { return f.first == k; });
    if (!v.empty()) h.push_back({k, v});
  }
  return h;
}

TEST_F(HubServerTest, HandshakeChecks) {
  start({}, {"https://app.example", "https://other.example"});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no Origin", handshakeWith({}), 101, ""},
      {"allowed Origin", handshakeWith({{"Origin", "https://other.example"}}), 101, ""},
      {"foreign Origin", handshakeWith({{"Origin", "https://evil.example"}}), 403, "Forbidden\n"},
      {"Origin differs in case", handshakeWith({{"Origin", "https://APP.example"}}), 403, "Forbidden\n"},
      {"no caller", handshakeWith({{"X-Test-User", ""}}), 401, "unauthorized\n"},
      {"no Upgrade", handshakeWith({{"Upgrade", ""}}), 400, "Bad Request\n"},
      {"Connection without upgrade", handshakeWith({{"Connection", "keep-alive"}}), 400, "Bad Request\n"},
      {"Connection list", handshakeWith({{"Connection", "keep-alive, Upgrade"}}), 101, ""},
      {"wrong version", handshakeWith({{"Sec-WebSocket-Version", "8"}}), 400, "Bad Request\n"},
      {"short key", handshakeWith({{"Sec-WebSocket-Key", "c2hvcnQ="}}), 400, "Bad Request\n"},
      {"no key", handshakeWith({{"Sec-WebSocket-Key", ""}}), 400, "Bad Request\n"},
  };
  for (const auto& c : cases) {
    RawReply r = rawRequest(c.headers);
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
  checker.enforce();
  checker.grant("B", "F");
  start({}, {}, &checker);
  WsClient a(port, "A"), b1(port, "B", "/ws?device_id=laptop"), b2(port, "B"), c(port, "C");
  // A client holding its 101 is already registered.
  EXPECT_EQ(hub->ConnectionCount(), 4u);

  hub->BroadcastFileChange(sampleEvent("A", "F"), "F");
  for (const char* user : {"A", "B", "C"}) hub->BroadcastToUser(user, "marker", "");
  EXPECT_EQ(b1.read(), kFileChanged);
  EXPECT_EQ(b2.read(), kFileChanged);
  EXPECT_EQ(b1.read(), R"({"type":"marker"})");
  EXPECT_EQ(a.read(), R"({"type":"marker"})");
  EXPECT_EQ(c.read(), R"({"type":"marker"})");

  // Ignored messages get no reply and keep the connection; "ping" gets
  // exactly {"type":"pong"}.
  for (const char* ignored : {"not json", "{\"type\":\"nope\"}", "[]", "{\"type\":\"subscribe\"}"}) a.send(ignored);
  a.send(R"({"type":"ping"})");
  EXPECT_EQ(a.read(), R"({"type":"pong"})");
  EXPECT_EQ(hub->ConnectionCount("A"), 1u);

  // A close from the client unregisters it; the user's entry goes with its
  // last connection.
  c.ws().close(websocket::close_code::normal);
  EXPECT_TRUE(waitForConnections("C", 0));
  b1.ws().next_layer().close();  // a broken connection
  EXPECT_TRUE(waitForConnections("B", 1));
}

// The close code a client got: its next read must fail with "closed".
int closeCodeSeen(WsClient& c) {
  try {
    for (;;) c.read();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::closed) << e.what();
  }
  return static_cast<int>(c.ws().reason().code);
}

TEST_F(HubServerTest, MessageAboveTheBoundClosesWith1009) {
  start();
  const size_t bound = HubOptions{}.maxMessageBytes;
  ASSERT_EQ(bound, 64u * 1024);
  // A ping padded to a given length, with the padding in the ignored event.
  auto paddedPing = [](size_t length) {
    std::string head = R"({"type":"ping","event":")", tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  WsClient c(port, "A");
  c.send(paddedPing(bound));
  EXPECT_EQ(c.read(), R"({"type":"pong"})");
  c.send(paddedPing(bound + 1));
  EXPECT_EQ(closeCodeSeen(c), 1009);
  EXPECT_TRUE(waitForConnections("A", 0));
}

TEST_F(HubServerTest, TheOldestConnectionOfAUserMakesRoomWith1008) {
  HubOptions options;
  options.maxConnectionsPerUser = 2;
  start(options);
  WsClient a1(port, "A");
  WsClient a2(port, "A");
  WsClient b(port, "B");
  WsClient a3(port, "A");
  EXPECT_EQ(closeCodeSeen(a1), 1008);
  EXPECT_EQ(a1.ws().reason().reason, "too many connections");
  for (WsClient* kept : {&a2, &a3, &b}) {
    kept->send(R"({"type":"ping"})");
    EXPECT_EQ(kept->read(), R"({"type":"pong"})");
  }
  EXPECT_TRUE(waitForConnections("A", 2));
  EXPECT_EQ(hub->ConnectionCount("B"), 1u);
}

TEST_F(HubServerTest, SilentClientIsDroppedAfterTheReadDeadlineAndAnsweringOneStays) {
  HubOptions options = HubOptions::WithReadDeadline(400ms);
  start(options);
  // The well-behaved client answers pings while it reads.
  WsClient good(port, "G");
  std::atomic<bool> goodOpen{true};
  std::string lastGood;
  std::thread reader([&] {
    try {
      for (;;) {
        lastGood = good.read();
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
  silent.connect({asio::ip::make_address("127.0.0.1"), port});
  WsClient::setReceiveTimeout(silent, 20);
  auto headers = handshakeWith({}, "S");
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n";
  // Taken before the request goes out: the server's deadline cannot start
  // earlier, while after the write it may already be running.
  auto connected = std::chrono::steady_clock::now();
  asio::write(silent, asio::buffer(request));
  ASSERT_TRUE(waitForConnections("S", 1));
  // The server closes it: reading what it sent (the 101 and pings) ends in EOF.
  boost::system::error_code ec;
  char sink[4096];
  while (!ec) silent.read_some(asio::buffer(sink), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GE(std::chrono::steady_clock::now() - connected, options.readDeadline);
  EXPECT_TRUE(waitForConnections("S", 0));

  // Several deadlines later the answering client is still served.
  std::this_thread::sleep_for(3 * options.readDeadline);
  hub->BroadcastToUser("G", "stop", "");
  reader.join();
  EXPECT_TRUE(goodOpen);
  EXPECT_EQ(lastGood, R"({"type":"stop"})");
  EXPECT_EQ(hub->ConnectionCount("G"), 1u);
}

TEST_F(HubServerTest, ClientThatNeverReadsDelaysNobodyAndLosesOnlyItsOwnMessages) {
  HubOptions options;
  options.writeDeadline = 120s;  // keep the stalled one connected throughout
  start(options);
  // The stalled client takes as little as the kernel allows.
  asio::io_context io;
  WsClient reader(port, "R");
  tcp::socket stalled(io);
  stalled.open(tcp::v4());
  int small = 4096;
  ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.connect({asio::ip::make_address("127.0.0.1"), port});
  websocket::stream<tcp::socket&> ws(stalled);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) { r.set("X-Test-User", "S"); }));
  ws.handshake("127.0.0.1", "/ws");

  // Every broadcast returns at once; the reader gets each of its messages
  // while the stalled client's queue fills up and overflows.
  const std::string big(64 << 10, 'x');
  const int kRounds = 600;
  for (int i = 0; i < kRounds; ++i) {
    hub->BroadcastToUser("S", "big", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + big + "\"}");
    hub->BroadcastToUser("R", "n", std::to_string(i));
    ASSERT_EQ(reader.read(), R"({"type":"n","event":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(hub->ConnectionCount("S"), 1u);

  // Now the stalled client reads: an unbroken run from the first message,
  // fewer than were sent, and then a later message, offered until the
  // queue has room for it again.
  WsClient::setReceiveTimeout(stalled, 20);
  std::vector<int> bigs;
  std::string after;
  std::atomic<bool> done{false};
  std::thread drainer([&] {
    try {
      for (;;) {
        beast::flat_buffer b;
        ws.read(b);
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
    hub->BroadcastToUser("S", "later", "");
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
