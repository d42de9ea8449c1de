#include "http/server/server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/log.h"
#include "http/server/impl.h"

namespace fernlow::http {

using asio::ip::tcp;

namespace {

// Go-style "address already in use": the system's text, first letter lower-case.
std::string SystemText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

int DefaultHandlerThreads() { return static_cast<int>(std::max(4u, 4 * std::thread::hardware_concurrency())); }

// Polls until `done` holds or `deadline` passes, and says which came first.
// A stop waits this way once, briefly, so the connections need not signal
// their ends to anyone.
template <typename Done>
bool WaitUntil(std::chrono::steady_clock::time_point deadline, Done done) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Server::Server(ServerOptions options, Handler handler, std::function<bool(const Request&)> runsInline) {
  int workers = options.handlerThreads > 0 ? options.handlerThreads : DefaultHandlerThreads();
  impl_ = std::make_unique<Impl>(std::move(options), std::move(handler), std::move(runsInline), workers);
}

Server::~Server() {
  impl_->io.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->workers.stop();
  impl_->workers.join();
}

Status Server::Listen() { return impl_->Listen(); }

uint16_t Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::Start() {
  asio::co_spawn(impl_->acceptStrand, impl_->AcceptLoop(), asio::detached);
  asio::co_spawn(impl_->io, impl_->sweeper.Run(impl_->io), asio::detached);
  int n = impl_->options.ioThreads > 0 ? impl_->options.ioThreads
                                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  impl_->runningIoThreads.store(n);
  for (int i = 0; i < n; ++i) impl_->ioThreads.emplace_back([this] { impl_->RunIoThread(); });
}

void Server::BeginStop() {
  // Closing the acceptor ends the accept loop, and new connections are
  // refused once it is closed.
  std::promise<void> closed;
  asio::post(impl_->acceptStrand, [this, &closed] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->sweeper.BeginStop();
}

bool Server::FinishStop(std::chrono::nanoseconds grace) {
  Impl& impl = *impl_;
  bool inTime =
      WaitUntil(std::chrono::steady_clock::now() + grace, [&impl] { return impl.runningIoThreads.load() == 0; });
  if (!inTime) {
    impl.sweeper.CutAll();
    // Each handler sees its client gone and returns, and its connection
    // ends; only then may the I/O threads go, since a handler's last
    // step is to hand its reply back to them.
    WaitUntil(std::chrono::steady_clock::time_point::max(), [&impl] { return impl.openConnections.load() == 0; });
    impl.io.stop();
  }
  for (auto& t : impl.ioThreads) t.join();
  impl.ioThreads.clear();
  return inTime;
}

void Server::Impl::RunIoThread() {
  // A throw out of a completion handler (the HTTP library throws on a few
  // malformed inputs) unwinds that connection only; the thread goes on
  // serving the others.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      Logf("http: connection dropped: {}", e.what());
    }
  }
  runningIoThreads.fetch_sub(1);
}

Status Server::Impl::Listen() {
  std::string addr = options.addr;
  auto failWith = [&](std::string_view op, const boost::system::error_code& ec) {
    return Fail(InternalError("listen tcp " + addr + ": " + std::string(op) + ": " + SystemText(ec)));
  };
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "80";

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: dual-stack where IPv6 exists.
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      return Fail(InternalError("listen tcp " + addr + ": address " + port + ": invalid port"));
    }
    if (p > 65535) return Fail(InternalError("listen tcp " + addr + ": address " + port + ": invalid port"));
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(p));
      ec = {};
    } else {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.close();
    }
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return failWith("lookup " + host, ec);
    endpoint = *results.begin();
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failWith("socket", ec);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failWith("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failWith("listen", ec);
  return {};
}

// Accepts connections until the server stops; each gets its own
// coroutine. Past the connection bound a new connection is closed at once
// and the open ones go on.
asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A stop closed the acceptor.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer t(io, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (openConnections.fetch_add(1, std::memory_order_relaxed) >= options.maxConnections) {
      openConnections.fetch_sub(1, std::memory_order_relaxed);
      socket.close(ec);
      continue;
    }
    ConnectionSlot slot(openConnections);
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, Session(std::move(socket), std::move(slot)), asio::detached);
  }
}

}  // namespace fernlow::http
