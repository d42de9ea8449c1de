// Reading a request head: the bytes are gathered here, under the deadlines,
// until the scanner finds the head's end within its bounds; only then is the
// whole head handed to the parser.
#include <string_view>

#include "http/message.h"
#include "http/server/connection.h"

namespace fernlow::http {

namespace {

constexpr size_t kHeadReadSize = 4096;

asio::awaitable<boost::system::error_code> readMore(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeadReadSize), asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  co_return ec;
}

}  // namespace

asio::awaitable<HeadOutcome> readRequestHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser, const ConnectionLimits& limits,
                                             Deadline& deadline, bool firstRequest) {
  // A read that fails, the deadline's included, ends the connection
  // without a reply: the peer is gone or not worth one.
  if (buffer.size() == 0) {
    deadline.expireAfter(firstRequest ? limits.headerTimeout : limits.idleTimeout);
    if (co_await readMore(stream, buffer)) co_return HeadOutcome::kClosed;
  }
  deadline.expireAfter(limits.headerTimeout);
  HeadScanner scanner(limits.maxHeaderBytes);
  for (;;) {
    std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto state = scanner.scan(received);
    if (state == HeadScanner::State::kTooLarge) co_return HeadOutcome::kTooLarge;
    if (state == HeadScanner::State::kComplete) {
      HeadOutcome outcome = parseHead(
          parser, received.substr(scanner.begin(), scanner.end() - scanner.begin()), limits.maxHeaderBytes);
      buffer.consume(scanner.end());
      co_return outcome;
    }
    if (co_await readMore(stream, buffer)) co_return HeadOutcome::kClosed;
  }
}

bool expectsContinue(const RequestParser& parser) {
  const auto& msg = parser.get();
  return msg.version() >= 11 && equalsIgnoreCase(msg[bhttp::field::expect], "100-continue");
}

asio::awaitable<boost::system::error_code> writeContinue(beast::tcp_stream& stream, Deadline& deadline,
                                                         std::chrono::nanoseconds timeout) {
  deadline.expireAfter(timeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinueReply), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace fernlow::http
