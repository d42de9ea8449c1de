// Serving one connection: read a head, place its body, run its handler on
// the right thread, write the reply; again while the connection is kept.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/log.h"
#include "base/scratch_buffer.h"
#include "http/request_log.h"
#include "http/server/impl.h"
#include "http/server/upgrade.h"

namespace fernlow::http {

using asio::ip::tcp;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The Date header, formatted once per second per thread.
const std::string& HttpDate() {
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

// Runs `fn` through `post` (a pool's way of taking a task) and resumes the
// awaiting coroutine on its own executor with the result. The I/O context
// counts the task as its own work until then, so that it never runs out of
// work (which is how a stop sees the connections end) while a handler runs.
template <typename T, typename Post, typename F>
asio::awaitable<T> RunOn(Post post, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [post = std::move(post), fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        post([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          T result = fn();
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// Forms this small are read whole before their handler runs like any other
// bounded body; larger ones (uploads) stream to their handler.
constexpr uint64_t kPreReadFormBytes = 1 << 20;

bool IsMultipart(std::string_view contentType) {
  return contentType.size() >= 10 && EqualsIgnoreCase(contentType.substr(0, 10), "multipart/");
}

// A reply the connection writes itself, before or instead of any handler.
Response PlainReply(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.body = std::string(text);
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// The answer to a head that cannot be served.
Response RefusalOf(HeadOutcome head) {
  if (head == HeadOutcome::kTooLarge) return PlainReply(431, "431 Request Header Fields Too Large");
  if (head == HeadOutcome::kUnsupportedEncoding) return PlainReply(501, "501 Not Implemented");
  return PlainReply(400, "400 Bad Request");
}

// The request as handlers see it, from its parsed head; the body is placed
// later.
Request RequestOf(const RequestParser& parser, const std::string& peer, uint64_t maxBodyBytes) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.host = std::string(msg[bhttp::field::host]);
  for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
  req.remoteAddr = peer;
  if (auto len = parser.content_length()) req.contentLength = *len;
  req.maxBodyBytes = maxBodyBytes;
  return req;
}

// A body the handler left unread is discarded up to this much; a larger
// rest closes the connection instead of being read.
constexpr uint64_t kMaxDiscardBytes = 256 << 10;

// A buffer at most this large stays with an idle connection between
// requests (the head of the next one is read into it).
constexpr size_t kKeptBufferBytes = 16 << 10;

// Lets the peer read the reply before the close: unread input at close time
// would make the kernel reset the connection. (A coroutine of its own, so
// that its buffer is no part of an idle connection's memory.)
asio::awaitable<void> CloseGracefully(beast::tcp_stream& stream, Deadline& deadline) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  deadline.ExpireAfter(std::chrono::seconds(2));
  char sink[8192];
  for (int i = 0; i < 128; ++i) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (e) break;
  }
}

// The status line and header fields of a reply, the same for a GET and
// its HEAD.
template <typename Head>
void FillHead(Head& h, const Response& res, unsigned version, bool keepAlive) {
  h.result(static_cast<unsigned>(res.status));
  h.version(version);
  h.set(bhttp::field::date, HttpDate());
  for (const auto& [k, v] : res.headers.Fields()) h.insert(k, v);
  h.keep_alive(keepAlive);
}

bool IsBodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// A text body without a type of its own is plain text.
void LabelTextBody(Response& res) {
  if (!res.body.empty() && !res.headers.Has("Content-Type"))
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
}

}  // namespace

asio::awaitable<void> Server::Impl::Session(tcp::socket socket, [[maybe_unused]] ConnectionSlot slot) {
  boost::system::error_code ec;
  std::string peer = EndpointText(socket.remote_endpoint(ec));
  beast::tcp_stream stream(std::move(socket));
  // Given back before the stream closes its descriptor (it is destroyed
  // first), or before the stream is handed over.
  DeadlineSweeper::Lease lease(sweeper, stream.socket().native_handle());
  bool handedOver = false;
  // Nothing a client sends may end more than its own connection.
  try {
    handedOver = co_await Serve(stream, lease, peer);
  } catch (const std::exception& e) {
    Logf("http: connection from {} dropped: {}", peer, e.what());
  }
  if (handedOver) co_return;
  co_await CloseGracefully(stream, lease.Get());
  lease.Release();
  stream.socket().close(ec);
}

// Reads requests one after another on one connection and answers each,
// stage by stage. True when the connection was handed over to an upgrade.
asio::awaitable<bool> Server::Impl::Serve(beast::tcp_stream& stream, DeadlineSweeper::Lease& lease,
                                          const std::string& peer) {
  const ConnectionLimits& limits = options.limits;
  Deadline& deadline = lease.Get();
  beast::flat_buffer buffer;
  const size_t unboundedBuffer = buffer.max_size();
  for (bool first = true;; first = false) {
    // An idle connection keeps no body-sized buffer.
    if (buffer.size() == 0 && buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    buffer.max_size(unboundedBuffer);  // heads are bounded by their scanner

    // Read the head; a head that cannot be served is answered and ends the connection.
    RequestParser parser;
    HeadOutcome head = co_await ReadRequestHead(stream, buffer, parser, limits, deadline, first);
    if (head == HeadOutcome::kClosed) co_return false;
    if (head != HeadOutcome::kOk) {
      Response refusal = RefusalOf(head);
      co_await WriteReply(stream, deadline, refusal, 11, false);
      co_return false;
    }
    auto started = std::chrono::steady_clock::now();
    const auto& msg = parser.get();
    Request req = RequestOf(parser, peer, limits.maxBodyBytes);
    bool keepAlive = msg.keep_alive();

    // Place the body: read here whole, or left on the socket for its handler.
    BodySlot body;
    switch (co_await PlaceBody(stream, buffer, parser, deadline, body)) {
      case BodyPlacement::kBroken:
        co_return false;
      case BodyPlacement::kRefused:
        keepAlive = false;
        break;
      case BodyPlacement::kPlaced:
        break;
    }
    req.body = body.source;

    // Dispatch: run the handler inline or on the pool that suits its body.
    // Its own work has no deadline; only its waits on the client do.
    RequestLogEntry log{req.method, "http", req.host, req.target, req.version, peer};
    deadline.Clear();
    Response res;
    if (runsInline(req)) res = handler(req);
    else res = co_await Dispatch(req, body.socket.has_value());

    // Hand over: an upgraded connection belongs to its new protocol, which
    // answers the handshake itself.
    if (res.upgrade) {
      log.status = 101;
      log.elapsed = std::chrono::steady_clock::now() - started;
      WriteRequestLog(log);
      bhttp::request<bhttp::empty_body> handshake(msg.base());
      lease.Release();
      res.upgrade(std::make_unique<UpgradedConnection>(std::move(stream), std::move(handshake), std::move(buffer)));
      co_return true;
    }

    // Drain what the handler left of a streamed body, when that is little.
    if (body.socket && !body.socket->Complete())
      keepAlive = keepAlive && co_await DiscardRest(stream, deadline, buffer, parser, *body.socket);

    // Write the reply and log the request. An HTTP/1.0 client reads an
    // unsized reply up to the close; while the server stops, every reply
    // is the connection's last.
    if (msg.version() < 11 && res.stream && !res.stream->Length()) keepAlive = false;
    if (deadline.Stopping()) keepAlive = false;
    log.status = res.status;
    WriteOutcome written;
    if (msg.method() == bhttp::verb::head)
      written = co_await WriteHeadOnly(stream, deadline, res, msg.version(), keepAlive);
    else written = co_await WriteReply(stream, deadline, res, msg.version(), keepAlive);
    log.bytes = written.sent;
    log.elapsed = std::chrono::steady_clock::now() - started;
    WriteRequestLog(log);

    // Close, or go on to the connection's next request.
    if (!keepAlive || written.broken) co_return false;
  }
}

// Decides where the body goes: large or chunked forms (uploads) stream to
// their handler; every other body is read here first, so that the handler
// thread never waits on the client.
asio::awaitable<BodyPlacement> Server::Impl::PlaceBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                       RequestParser& parser, Deadline& deadline, BodySlot& body) {
  const ConnectionLimits& limits = options.limits;
  bool chunked = parser.chunked();
  uint64_t declared = parser.content_length().value_or(0);
  if (!chunked && declared == 0) co_return BodyPlacement::kPlaced;
  if (chunked) {
    // A chunked body goes through the parser, which needs each chunk
    // header and trailer line whole in the buffer: bounding the buffer
    // bounds them. (Unbounded, an endless chunk extension grows it without
    // end, and a trailer field past the library's own bound throws.) The
    // reserve lets each read take a full 64 KiB piece.
    buffer.max_size(kMaxFieldLineBytes);
    if (buffer.capacity() < kMaxFieldLineBytes) buffer.reserve(kMaxFieldLineBytes);
  }
  if (IsMultipart(parser.get()[bhttp::field::content_type]) && (chunked || declared > kPreReadFormBytes)) {
    body.socket.emplace(stream, buffer, parser, deadline, limits.bodyTimeout, ExpectsContinue(parser));
    body.source = &*body.socket;
    co_return BodyPlacement::kPlaced;
  }
  bool refusedUnread = !chunked && declared > limits.maxBodyBytes;
  if (!refusedUnread && ExpectsContinue(parser)) {
    if (co_await WriteContinue(stream, deadline, limits.bodyTimeout)) co_return BodyPlacement::kBroken;
  }
  PreReadBody read = co_await ReadBodyWhole(stream, buffer, parser, limits, deadline);
  if (read.failed) co_return BodyPlacement::kBroken;
  if (read.tooLarge) {
    body.source = &body.refused;
    co_return BodyPlacement::kRefused;
  }
  body.preRead.emplace(std::move(read.bytes));
  body.source = &*body.preRead;
  co_return BodyPlacement::kPlaced;
}

// Runs the handler on the pool that suits its body. (An if, not a
// conditional expression: g++ 12 miscompiles co_await inside ?: .)
asio::awaitable<Response> Server::Impl::Dispatch(Request& req, bool streamed) {
  auto run = [this, &req] { return handler(req); };
  if (streamed) co_return co_await RunOn<Response>([this](auto task) { streamWorkers.Post(std::move(task)); }, run);
  co_return co_await RunOn<Response>([this](auto task) { asio::post(workers, std::move(task)); }, run);
}

// Reads and drops what the handler left of a streamed body, when that is
// little; false when the connection cannot be kept.
asio::awaitable<bool> Server::Impl::DiscardRest(beast::tcp_stream& stream, Deadline& deadline,
                                                beast::flat_buffer& buffer, RequestParser& parser, SocketBody& body) {
  std::optional<uint64_t> left = body.Remaining();
  if (!left && parser.content_length_remaining()) left = *parser.content_length_remaining();
  if (body.Failed() || !left || *left > kMaxDiscardBytes) co_return false;
  char sink[8192];
  while (!body.Complete()) {
    deadline.ExpireAfter(options.limits.bodyTimeout);
    if (auto rest = body.Remaining()) {
      size_t n = std::min<uint64_t>(buffer.size(), *rest);
      if (n > 0) {
        buffer.consume(n);
      } else {
        auto [e, got] = co_await stream.async_read_some(asio::buffer(sink, std::min<uint64_t>(sizeof sink, *rest)),
                                                        asio::as_tuple(asio::use_awaitable));
        if (e) co_return false;
        n = got;
      }
      body.Skip(n);
    } else {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      auto [e, n] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (e && e != bhttp::error::need_buffer) co_return false;
    }
  }
  co_return true;
}

// Writes one reply.
asio::awaitable<WriteOutcome> Server::Impl::WriteReply(beast::tcp_stream& stream, Deadline& deadline, Response& res,
                                                       unsigned version, bool keepAlive) {
  auto fillHeader = [&](auto& h) { FillHead(h, res, version, keepAlive); };
  // Every write has the body timeout: a client that stops reading its
  // reply is dropped like one that stops sending.
  const auto writeTimeout = options.limits.bodyTimeout;
  bool bodyless = IsBodyless(res.status);

  if (!res.stream) {
    LabelTextBody(res);
    bhttp::response<bhttp::string_body> out;
    fillHeader(out);
    uint64_t size = bodyless ? 0 : res.body.size();
    if (!bodyless) out.body() = std::move(res.body);
    out.prepare_payload();
    // A 304 stands for the content the client holds: a length here would
    // have to be that content's, and the reply does not know it.
    if (res.status == 304) out.erase(bhttp::field::content_length);
    deadline.ExpireAfter(writeTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    co_return WriteOutcome{size, static_cast<bool>(ec)};
  }

  bhttp::response<bhttp::buffer_body> out;
  fillHeader(out);
  auto length = res.stream->Length();
  if (length) out.content_length(*length);
  else if (version >= 11) out.chunked(true);  // HTTP/1.0: up to the close
  out.body().data = nullptr;
  out.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr(out);
  deadline.ExpireAfter(writeTimeout);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return WriteOutcome{0, true};
  ScratchBuffer chunk;
  uint64_t sent = 0;
  auto source = res.stream;
  for (;;) {
    // Cached contents are read right here; only a read that may wait on the
    // disk (or a source that cannot tell) goes to a worker.
    auto ready = source->ReadIfReady(chunk.Data(), chunk.Size());
    auto n =
        ready ? std::move(*ready)
              : co_await RunOn<Result<size_t>>([this](auto task) { asio::post(workers, std::move(task)); },
                                               [&source, &chunk] { return source->Read(chunk.Data(), chunk.Size()); });
    // A source that fails mid-way can only be reported by cutting the
    // connection: the status line is already gone.
    if (!n) {
      Logf("stream reply: {}", n.error().message);
      co_return WriteOutcome{sent, true};
    }
    out.body().data = *n ? chunk.Data() : nullptr;
    out.body().size = *n;
    out.body().more = *n != 0;
    deadline.ExpireAfter(writeTimeout);
    auto [ec, w] = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec && ec != bhttp::error::need_buffer) co_return WriteOutcome{sent, true};
    sent += *n;
    if (*n == 0) break;
  }
  co_return WriteOutcome{sent, false};
}

// Writes the head of a reply to HEAD: the length the GET's body would have
// (a handler's own Content-Length, else the text's or the stream's), never
// a body. A stream is closed unread.
asio::awaitable<WriteOutcome> Server::Impl::WriteHeadOnly(beast::tcp_stream& stream, Deadline& deadline, Response& res,
                                                          unsigned version, bool keepAlive) {
  if (!res.stream) LabelTextBody(res);
  bhttp::response<bhttp::empty_body> out;
  FillHead(out, res, version, keepAlive);
  if (!IsBodyless(res.status) && !res.headers.Has("Content-Length")) {
    std::optional<uint64_t> length = res.stream ? res.stream->Length() : std::optional<uint64_t>(res.body.size());
    if (length) out.content_length(*length);
  }
  res.stream.reset();
  deadline.ExpireAfter(options.limits.bodyTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  co_return WriteOutcome{0, static_cast<bool>(ec)};
}

}  // namespace fernlow::http
