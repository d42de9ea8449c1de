// The server's private state, shared by its two halves: listening and
// accepting (server.cpp), and serving one connection (session.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/server/connection.h"
#include "http/server/elastic_pool.h"
#include "http/server/server.h"

namespace fernlow::http {

// Holds one of the bounded connection slots for as long as it lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<uint64_t>& open) : open_(&open) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept : open_(std::exchange(o.open_, nullptr)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t>* open_;
};

// What writing a reply came to: the body bytes sent, and whether the
// connection broke on the way (it is then closed, not reused).
struct WriteOutcome {
  uint64_t sent = 0;
  bool broken = false;
};

// Where a request's body is read from; the request points into it. At most
// one of the three is in use.
struct BodySlot {
  std::optional<SocketBody> socket;         // streamed from the socket by the handler
  std::optional<StringByteSource> preRead;  // read whole before the handler runs
  RefusedBody refused;                      // over the bound: left unread
  ByteSource* source = nullptr;             // none for a request without a body
};

enum class BodyPlacement {
  kPlaced,   // the handler may read it
  kRefused,  // too large: the handler answers, the connection then closes
  kBroken,   // the connection failed on the way
};

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  std::function<bool(const Request&)> runsInline;
  // Declared before the I/O context: connection coroutines that are still
  // suspended when it goes are destroyed with it, and they give back their
  // connection slot and deadline lease on the way.
  std::atomic<uint64_t> openConnections{0};
  DeadlineSweeper sweeper;
  asio::io_context io;
  // Handlers that need no more of the client: bounded work on the database
  // and the disk.
  asio::thread_pool workers;
  // Handlers that pull a streamed body from their client: one thread each.
  ElasticPool streamWorkers;
  asio::ip::tcp::acceptor acceptor{io};
  // The accept loop runs on it, and the stop closes the acceptor on it, so
  // the two never touch the acceptor at once.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(io);
  std::vector<std::thread> ioThreads;
  // I/O threads still in io.run(): it returns once the context runs out of
  // work, which during a stop means that every connection has ended.
  std::atomic<int> runningIoThreads{0};

  Impl(ServerOptions o, Handler h, std::function<bool(const Request&)> inl, int handlerThreads)
      : options(std::move(o)), handler(std::move(h)), runsInline(std::move(inl)), workers(handlerThreads) {}

  Status Listen();
  void RunIoThread();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(asio::ip::tcp::socket socket, ConnectionSlot slot);
  asio::awaitable<bool> Serve(beast::tcp_stream& stream, DeadlineSweeper::Lease& lease, const std::string& peer);
  asio::awaitable<BodyPlacement> PlaceBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                           Deadline& deadline, BodySlot& body);
  asio::awaitable<Response> Dispatch(Request& req, bool streamed);
  asio::awaitable<bool> DiscardRest(beast::tcp_stream& stream, Deadline& deadline, beast::flat_buffer& buffer,
                                    RequestParser& parser, SocketBody& body);
  asio::awaitable<WriteOutcome> WriteReply(beast::tcp_stream& stream, Deadline& deadline, Response& res,
                                           unsigned version, bool keepAlive);
  // The reply to a HEAD request: the head the GET would get, no body.
  asio::awaitable<WriteOutcome> WriteHeadOnly(beast::tcp_stream& stream, Deadline& deadline, Response& res,
                                              unsigned version, bool keepAlive);
};

}  // namespace fernlow::http
