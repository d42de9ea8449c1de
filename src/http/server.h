// The HTTP/1.1 server: accepts connections on one address and serves each on
// a coroutine of the I/O threads. Every request is handed to the worker pool,
// where handlers may block on the database or the disk, unless it is known
// never to block; the reply is written back from the I/O side. Request bodies
// are pulled by the handler from the socket, reply streams are pulled by the
// connection while it writes, so neither is held whole.
//
// listen() and start() are called once from the main thread; the handler must
// be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/message.h"

namespace fernlow::http {

struct ServerOptions {
  std::string addr = ":8080";  // "host:port", ":port" for every interface
  int ioThreads = 0;           // 0: one per core
  int handlerThreads = 0;      // 0: a default sized for blocking work
  uint64_t maxBodyBytes = 32ull << 20;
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
  Status listen();
  // Starts accepting on background threads and returns.
  void start();
  // The bound port (useful with port 0).
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernlow::http
