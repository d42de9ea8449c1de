// The HTTP/1.1 server: accepts connections on one address and serves each on
// a coroutine of the I/O threads. Every request is handed to the worker pool,
// where handlers may block on the database or the disk, unless it is known
// never to block; the reply is written back from the I/O side. No handler
// thread ever waits on a client without a deadline, and no slow client holds
// one that others need: bounded bodies are read whole on the I/O side before
// the handler runs; streamed bodies (large forms, chunked forms) are pulled by
// their handler on a thread of its own, each read under the body timeout.
// Reply streams are pulled by the connection while it writes, so neither
// side's contents are held whole. Heads, idle connections and bodies have
// deadlines; heads and the number of connections are bounded.
//
// A stop comes in two steps: BeginStop refuses new connections, closes the
// idle ones and makes every other one close after its current reply;
// FinishStop lets what is in flight end within a grace period and cuts the
// rest, so that once it returns no handler runs any more.
//
// Listen(), Start(), BeginStop() and FinishStop() are called once each, in
// this order, from the main thread; the handler must be safe to call from
// several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/message.h"

namespace fernlow::http {

// What one connection may take of the server.
struct ConnectionLimits {
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(30);  // a whole request head
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);   // between keep-alive requests
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);    // a body or reply that stops moving
  uint64_t maxHeaderBytes = 64 << 10;                                 // request line and fields
  uint64_t maxBodyBytes = 32ull << 20;                                // bodies read whole (JSON, small forms)
};

struct ServerOptions {
  std::string addr = ":8080";  // "host:port", ":port" for every interface
  int ioThreads = 0;           // 0: one per core
  int handlerThreads = 0;      // 0: a default sized for blocking work
  ConnectionLimits limits;
  // Open connections; past it new ones are closed at once.
  uint64_t maxConnections = 10000;
};

class Server {
 public:
  // `runsInline` tells which requests may run on the I/O threads.
  Server(ServerOptions options, Handler handler, std::function<bool(const Request&)> runsInline);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the error reads like "listen tcp :8080: bind: address
  // already in use".
  Status Listen();
  // Starts accepting on background threads and returns.
  void Start();
  // The bound port (useful with port 0).
  uint16_t Port() const;

  // Closes the listening socket, so that new connections are refused, and
  // every connection that waits for its next request. The others each
  // close after their current reply, which says "Connection: close".
  // Upgraded connections are left to their protocol.
  void BeginStop();
  // Waits up to `grace` for every connection, upgraded ones included, to
  // end. Past it the HTTP connections still open are shut down (a handler
  // reading or writing its client then fails), their handlers are waited
  // for, and the I/O threads end with the upgraded connections still on
  // them. Returns false when anything had to be cut.
  bool FinishStop(std::chrono::nanoseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernlow::http
