// Reading a request head: the bytes are gathered here, under the deadlines,
// until the scanner finds the head's end within its bounds; only then is the
// whole head handed to the parser.
#include <string_view>

#include "http/message.h"
#include "http/server/connection.h"

namespace fernlow::http {

namespace {

constexpr size_t kHeadReadSize = 4096;

asio::awaitable<boost::system::error_code> ReadMore(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeadReadSize), asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  co_return ec;
}

}  // namespace

asio::awaitable<HeadOutcome> ReadRequestHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser, const ConnectionLimits& limits, Deadline& deadline,
                                             bool firstRequest) {
  // A read that fails, the deadline's included, ends the connection
  // without a reply: the peer is gone or not worth one. A kept-alive
  // connection waiting for its next request is idle, and a stop closes it;
  // a new connection's first request is served.
  if (buffer.size() == 0) {
    if (firstRequest) deadline.ExpireAfter(limits.headerTimeout);
    else if (!deadline.ExpireIdleAfter(limits.idleTimeout)) co_return HeadOutcome::kClosed;
    if (co_await ReadMore(stream, buffer)) co_return HeadOutcome::kClosed;
  }
  deadline.ExpireAfter(limits.headerTimeout);
  HeadScanner scanner(limits.maxHeaderBytes);
  for (;;) {
    std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto state = scanner.Scan(received);
    if (state == HeadScanner::State::kTooLarge) co_return HeadOutcome::kTooLarge;
    if (state == HeadScanner::State::kComplete) {
      HeadOutcome outcome =
          ParseHead(parser, received.substr(scanner.Begin(), scanner.End() - scanner.Begin()), limits.maxHeaderBytes);
      buffer.consume(scanner.End());
      co_return outcome;
    }
    if (co_await ReadMore(stream, buffer)) co_return HeadOutcome::kClosed;
  }
}

bool ExpectsContinue(const RequestParser& parser) {
  const auto& msg = parser.get();
  return msg.version() >= 11 && EqualsIgnoreCase(msg[bhttp::field::expect], "100-continue");
}

asio::awaitable<boost::system::error_code> WriteContinue(beast::tcp_stream& stream, Deadline& deadline,
                                                         std::chrono::nanoseconds timeout) {
  deadline.ExpireAfter(timeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinueReply), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace fernlow::http
