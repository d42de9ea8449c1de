// Request bodies: read whole on the connection's own side, or pulled by a
// handler thread one socket read at a time. Either way every read has a
// deadline, so a client that stops sending costs at most the body timeout.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "http/server/connection.h"

namespace fernlow::http {

namespace {

using ReadResult = std::pair<boost::system::error_code, size_t>;

// Starts one operation on the connection's executor (the only place that
// touches the stream) and waits for it from this thread, under the
// deadline; the handler's work after it has none.
template <typename Start>
ReadResult AwaitClient(beast::tcp_stream& stream, Deadline& deadline, std::chrono::nanoseconds timeout, Start start) {
  std::promise<ReadResult> done;
  deadline.ExpireAfter(timeout);
  asio::post(stream.get_executor(),
             [&done, &start] { start([&done](boost::system::error_code ec, size_t n) { done.set_value({ec, n}); }); });
  ReadResult result = done.get_future().get();
  deadline.Clear();
  return result;
}

// What one read of a declared-length body asks of the socket at most.
constexpr size_t kPreReadPiece = 256 << 10;

}  // namespace

// ---- read whole, on the I/O side ---------------------------------------------

asio::awaitable<PreReadBody> ReadBodyWhole(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                           const ConnectionLimits& limits, Deadline& deadline) {
  PreReadBody out;
  if (parser.chunked()) {
    char piece[16384];
    auto& body = parser.get().body();
    while (!parser.is_done()) {
      if (out.bytes.size() > limits.maxBodyBytes) {
        out.tooLarge = true;
        co_return out;
      }
      body.data = piece;
      body.size = sizeof piece;
      deadline.ExpireAfter(limits.bodyTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      out.bytes.append(piece, sizeof piece - body.size);
      if (ec && ec != bhttp::error::need_buffer) {
        out.failed = true;
        co_return out;
      }
    }
    out.tooLarge = out.bytes.size() > limits.maxBodyBytes;
    co_return out;
  }

  uint64_t length = parser.content_length().value_or(0);
  if (length > limits.maxBodyBytes) {
    out.tooLarge = true;
    co_return out;
  }
  size_t have = std::min<uint64_t>(length, buffer.size());
  out.bytes.assign(static_cast<const char*>(buffer.data().data()), have);
  buffer.consume(have);
  // Grows with what arrives, not with what was declared.
  while (out.bytes.size() < length) {
    size_t at = out.bytes.size();
    size_t want = std::min<uint64_t>(length - at, kPreReadPiece);
    out.bytes.resize(at + want);
    deadline.ExpireAfter(limits.bodyTimeout);
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(out.bytes.data() + at, want), asio::as_tuple(asio::use_awaitable));
    out.bytes.resize(at + n);
    if (ec) {
      out.failed = true;
      co_return out;
    }
  }
  co_return out;
}

Result<size_t> RefusedBody::Read(char*, size_t) { return Fail(TooLargeError("request body too large")); }

// ---- pulled by a handler thread ------------------------------------------------

SocketBody::SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser, Deadline& deadline,
                       std::chrono::nanoseconds timeout, bool sendContinue)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      deadline_(deadline),
      timeout_(timeout),
      continuePending_(sendContinue) {
  if (!parser.chunked()) remaining_ = parser.content_length().value_or(0);
}

std::optional<uint64_t> SocketBody::Length() const {
  if (parser_.chunked()) return std::nullopt;
  return parser_.content_length().value_or(0);
}

Result<size_t> SocketBody::Read(char* out, size_t size) {
  if (failed_) return Fail(InternalError("read request body: connection broken"));
  if (size == 0) return 0;
  if (continuePending_) {
    continuePending_ = false;
    if (auto st = SendContinue(); !st) return Fail(st.error());
  }
  return remaining_ ? ReadDirect(out, size) : ReadParsed(out, size);
}

Status SocketBody::SendContinue() {
  auto [ec, n] = AwaitClient(stream_, deadline_, timeout_, [this](auto done) {
    asio::async_write(stream_, asio::buffer(kContinueReply), std::move(done));
  });
  if (ec) return Fail(Broken(ec).error());
  return {};
}

Result<size_t> SocketBody::ReadDirect(char* out, size_t size) {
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
  // Bytes the kernel holds already are taken right here: no operation is
  // pending on the socket while the handler runs, so this thread may read it,
  // and only a read that must wait costs the trip through the connection's
  // executor (and its deadline).
  ssize_t got = ::recv(stream_.socket().native_handle(), out, size, MSG_DONTWAIT);
  if (got > 0) {
    left -= static_cast<size_t>(got);
    return static_cast<size_t>(got);
  }
  if (got == 0) return Broken(asio::error::eof);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    return Broken(boost::system::error_code(errno, boost::system::system_category()));
  auto [ec, n] = AwaitClient(stream_, deadline_, timeout_, [this, out, size](auto done) {
    stream_.async_read_some(asio::buffer(out, size), std::move(done));
  });
  if (ec) return Broken(ec);
  left -= n;
  return n;
}

Result<size_t> SocketBody::ReadParsed(char* out, size_t size) {
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = out;
    body.size = size;
    auto [ec, ignored] = AwaitClient(stream_, deadline_, timeout_, [this](auto done) {
      bhttp::async_read_some(stream_, buffer_, parser_, std::move(done));
    });
    size_t got = size - parser_.get().body().size;
    if (ec && ec != bhttp::error::need_buffer) return Broken(ec);
    if (got > 0) return got;
  }
  return 0;
}

Result<size_t> SocketBody::Broken(const boost::system::error_code& ec) {
  failed_ = true;
  return Fail(InternalError("read request body: " + ec.message()));
}

}  // namespace fernlow::http
