#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/scratch_buffer.h"
#include "http/request_log.h"
#include "http/upgrade.h"

namespace fernlow::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// How much one read of a request body takes from the socket at most.
constexpr size_t kBodyReadSize = 256 << 10;

// Go-style "address already in use": the system's text, first letter lower-case.
std::string systemText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The Date header, formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// with the result.
template <typename T, typename F>
asio::awaitable<T> runOnPool(asio::thread_pool& pool, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&pool, fn = std::move(fn)](auto handler) mutable {
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
          T result = fn();
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// The request body as the handler pulls it: each read is an asynchronous read
// on the socket that the (worker) thread waits for, while the connection's
// coroutine is suspended awaiting the handler. A body of declared length is
// read straight into the caller's buffer (after the bytes that came with the
// header); a chunked one goes through the parser.
class SocketBody : public ByteSource {
 public:
  SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    if (!parser.chunked()) remaining_ = parser.content_length().value_or(0);
  }

  // The declared Content-Length; none for a chunked body.
  std::optional<uint64_t> length() const override {
    if (parser_.chunked()) return std::nullopt;
    return parser_.content_length().value_or(0);
  }

  Result<size_t> read(char* out, size_t size) override {
    if (size == 0) return 0;
    return remaining_ ? readDirect(out, size) : readParsed(out, size);
  }

  // Every byte of the body has been read.
  bool complete() const { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
  bool failed() const { return failed_; }
  std::optional<uint64_t> remaining() const { return remaining_; }
  // Accounts for body bytes the connection discarded itself.
  void skip(uint64_t n) { *remaining_ -= n; }

 private:
  Result<size_t> readDirect(char* out, size_t size) {
    uint64_t& left = *remaining_;
    size = static_cast<size_t>(std::min<uint64_t>(size, left));
    if (size == 0) return 0;
    if (buffer_.size() > 0) {
      size_t n = std::min(size, buffer_.size());
      std::memcpy(out, buffer_.data().data(), n);
      buffer_.consume(n);
      left -= n;
      return n;
    }
    std::promise<std::pair<boost::system::error_code, size_t>> done;
    stream_.async_read_some(asio::buffer(out, size), [&done](boost::system::error_code ec, size_t n) {
      done.set_value({ec, n});
    });
    auto [ec, n] = done.get_future().get();
    if (ec) return broken(ec);
    left -= n;
    return n;
  }

  Result<size_t> readParsed(char* out, size_t size) {
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = size;
      std::promise<boost::system::error_code> done;
      bhttp::async_read_some(stream_, buffer_, parser_,
                             [&done](boost::system::error_code ec, size_t) { done.set_value(ec); });
      auto ec = done.get_future().get();
      size_t got = size - parser_.get().body().size;
      if (ec && ec != bhttp::error::need_buffer) return broken(ec);
      if (got > 0) return got;
    }
    return 0;
  }

  Result<size_t> broken(const boost::system::error_code& ec) {
    failed_ = true;
    return fail(internalError("read request body: " + ec.message()));
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::optional<uint64_t> remaining_;  // set for a body of declared length
  bool failed_ = false;
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  std::function<bool(const Request&)> runsInline;
  asio::io_context io;
  asio::thread_pool workers;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> ioThreads;

  Impl(ServerOptions o, Handler h, std::function<bool(const Request&)> inl, int handlerThreads)
      : options(std::move(o)), handler(std::move(h)), runsInline(std::move(inl)), workers(handlerThreads) {}

  Status listen();
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<uint64_t> writeReply(beast::tcp_stream& stream, Response& res, unsigned version, bool keepAlive);
};

namespace {
int defaultHandlerThreads() { return static_cast<int>(std::max(4u, 4 * std::thread::hardware_concurrency())); }
}  // namespace

Server::Server(ServerOptions options, Handler handler, std::function<bool(const Request&)> runsInline) {
  int workers = options.handlerThreads > 0 ? options.handlerThreads : defaultHandlerThreads();
  impl_ = std::make_unique<Impl>(std::move(options), std::move(handler), std::move(runsInline), workers);
}

Server::~Server() {
  impl_->io.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->workers.stop();
  impl_->workers.join();
}

Status Server::listen() { return impl_->listen(); }

uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::start() {
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  int n = impl_->options.ioThreads > 0 ? impl_->options.ioThreads
                                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) impl_->ioThreads.emplace_back([this] { impl_->io.run(); });
}

Status Server::Impl::listen() {
  std::string addr = options.addr;
  auto failWith = [&](std::string_view op, const boost::system::error_code& ec) {
    return fail(internalError("listen tcp " + addr + ": " + std::string(op) + ": " + systemText(ec)));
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
      return fail(internalError("listen tcp " + addr + ": address " + port + ": invalid port"));
    }
    if (p > 65535) return fail(internalError("listen tcp " + addr + ": address " + port + ": invalid port"));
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

// Accepts connections for the life of the process; each gets its own coroutine.
asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer t(io, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

// Reads requests one after another on one connection and answers each.
asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
  boost::system::error_code ec;
  std::string peer = endpointText(socket.remote_endpoint(ec));
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    auto [readEc, _] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readEc) {
      if (readEc != bhttp::error::end_of_stream && readEc != asio::error::eof &&
          readEc != asio::error::connection_reset && readEc != asio::error::operation_aborted) {
        Response bad;
        bad.status = 400;
        bad.body = "400 Bad Request";
        bad.headers.set("Content-Type", "text/plain; charset=utf-8");
        co_await writeReply(stream, bad, 11, false);
      }
      break;
    }
    auto started = std::chrono::steady_clock::now();
    auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.host = std::string(msg[bhttp::field::host]);
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    req.remoteAddr = peer;
    if (auto len = parser.content_length()) req.contentLength = *len;
    req.maxBodyBytes = options.maxBodyBytes;
    // Body reads fill what the buffer can take: leave room for large ones.
    if (buffer.capacity() < kBodyReadSize) buffer.reserve(kBodyReadSize);
    SocketBody body(stream, buffer, parser);
    req.body = &body;
    bool keepAlive = msg.keep_alive();

    RequestLogEntry log{req.method, "http", req.host, req.target, req.version, peer};
    // (An if, not a conditional expression: g++ 12 miscompiles co_await
    // inside ?: .)
    Response res;
    if (runsInline(req)) res = handler(req);
    else res = co_await runOnPool<Response>(workers, [this, &req] { return handler(req); });

    if (res.upgrade) {
      // The connection now belongs to the upgrade; the reply to the
      // handshake is the new protocol's business.
      log.status = 101;
      log.elapsed = std::chrono::steady_clock::now() - started;
      writeRequestLog(log);
      bhttp::request<bhttp::empty_body> handshake(msg.base());
      stream.expires_never();
      res.upgrade(std::make_unique<UpgradedConnection>(std::move(stream), std::move(handshake), std::move(buffer)));
      co_return;
    }

    // A body the handler left unread is discarded; a large rest closes the
    // connection instead of being read.
    if (!body.complete()) {
      std::optional<uint64_t> left = body.remaining();
      if (!left && parser.content_length_remaining()) left = *parser.content_length_remaining();
      if (body.failed() || !left || *left > (256u << 10)) keepAlive = false;
      char sink[8192];
      while (keepAlive && !body.complete()) {
        if (auto rest = body.remaining()) {
          size_t n = std::min<uint64_t>(buffer.size(), *rest);
          if (n > 0) {
            buffer.consume(n);
          } else {
            auto [e, got] = co_await stream.async_read_some(asio::buffer(sink, std::min<uint64_t>(sizeof sink, *rest)),
                                                            asio::as_tuple(asio::use_awaitable));
            if (e) keepAlive = false;
            n = got;
          }
          body.skip(n);
        } else {
          parser.get().body().data = sink;
          parser.get().body().size = sizeof sink;
          auto [e, n] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
          if (e && e != bhttp::error::need_buffer) keepAlive = false;
        }
      }
    }
    log.status = res.status;
    log.bytes = co_await writeReply(stream, res, msg.version(), keepAlive);
    log.elapsed = std::chrono::steady_clock::now() - started;
    writeRequestLog(log);
    if (!keepAlive || !stream.socket().is_open()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Lets the peer read the reply before the close: unread input at close
  // time would make the kernel reset the connection.
  stream.expires_after(std::chrono::seconds(2));
  char sink[8192];
  for (int i = 0; i < 128; ++i) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (e) break;
  }
  stream.socket().close(ec);
}

// Writes one reply; returns the number of body bytes sent.
asio::awaitable<uint64_t> Server::Impl::writeReply(beast::tcp_stream& stream, Response& res, unsigned version,
                                                   bool keepAlive) {
  auto fillHeader = [&](auto& h) {
    h.result(static_cast<unsigned>(res.status));
    h.version(version);
    h.set(bhttp::field::date, httpDate());
    for (const auto& [k, v] : res.headers.fields()) h.insert(k, v);
    h.keep_alive(keepAlive);
  };
  bool bodyless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);

  if (!res.stream) {
    if (!res.body.empty() && !res.headers.has("Content-Type"))
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
    bhttp::response<bhttp::string_body> out;
    fillHeader(out);
    uint64_t size = bodyless ? 0 : res.body.size();
    if (!bodyless) out.body() = std::move(res.body);
    out.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    if (ec) stream.socket().close();
    co_return size;
  }

  bhttp::response<bhttp::buffer_body> out;
  fillHeader(out);
  auto length = res.stream->length();
  if (length) out.content_length(*length);
  else out.chunked(true);
  out.body().data = nullptr;
  out.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr(out);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    stream.socket().close();
    co_return 0;
  }
  ScratchBuffer chunk;
  uint64_t sent = 0;
  auto source = res.stream;
  for (;;) {
    // Cached contents are read right here; only a read that may wait on the
    // disk (or a source that cannot tell) goes to a worker.
    auto ready = source->readIfReady(chunk.data(), chunk.size());
    auto n = ready ? std::move(*ready)
                   : co_await runOnPool<Result<size_t>>(
                         workers, [&source, &chunk] { return source->read(chunk.data(), chunk.size()); });
    // A source that fails mid-way can only be reported by cutting the
    // connection: the status line is already gone.
    if (!n) {
      logf("stream reply: {}", n.error().message);
      stream.socket().close();
      co_return sent;
    }
    out.body().data = *n ? chunk.data() : nullptr;
    out.body().size = *n;
    out.body().more = *n != 0;
    auto [ec, w] = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec && ec != bhttp::error::need_buffer) {
      stream.socket().close();
      co_return sent;
    }
    sent += *n;
    if (*n == 0) break;
  }
  co_return sent;
}

}  // namespace fernlow::http
