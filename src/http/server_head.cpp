// Reading a request head: the bytes are gathered here, under the size bounds
// and the deadlines, and only a complete head is handed to the parser, from
// a plain (synchronous) call where whatever it throws can be caught.
#include <cstring>
#include <string_view>

#include "http/message.h"
#include "http/server_connection.h"

namespace fernlow::http {

namespace {

constexpr size_t kHeadReadSize = 4096;

enum class Scan { kIncomplete, kComplete, kTooLarge };

// Looks for the blank line that ends the head, from where the last look
// stopped. `lineStart` and `scanned` carry the position between calls.
Scan scanHead(std::string_view data, size_t& scanned, size_t& lineStart, size_t& headLength) {
  while (scanned < data.size()) {
    const void* lf = std::memchr(data.data() + scanned, '\n', data.size() - scanned);
    if (!lf) {
      scanned = data.size();
      break;
    }
    size_t at = static_cast<const char*>(lf) - data.data();
    size_t lineLength = at - lineStart;
    if (lineLength > 0 && data[at - 1] == '\r') --lineLength;
    if (lineLength == 0) {
      headLength = at + 1;
      return Scan::kComplete;
    }
    if (lineLength > kMaxFieldLineBytes) return Scan::kTooLarge;
    lineStart = scanned = at + 1;
  }
  return data.size() - lineStart > kMaxFieldLineBytes ? Scan::kTooLarge : Scan::kIncomplete;
}

// Empty lines before a request line are allowed (and ignored).
void skipLeadingBlankLines(beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.starts_with("\r\n")) buffer.consume(2);
    else if (data.starts_with("\n")) buffer.consume(1);
    else return;
  }
}

HeadOutcome parseHead(RequestParser& parser, const char* data, size_t size, const ConnectionLimits& limits) {
  parser.header_limit(static_cast<uint32_t>(limits.maxHeaderBytes + 1));
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  try {
    parser.put(asio::buffer(data, size), ec);
  } catch (const std::length_error&) {
    return HeadOutcome::kTooLarge;
  } catch (const std::exception&) {
    return HeadOutcome::kMalformed;
  }
  if (ec == bhttp::error::bad_transfer_encoding) return HeadOutcome::kUnsupportedEncoding;
  if (ec == bhttp::error::header_limit) return HeadOutcome::kTooLarge;
  if (ec || !parser.is_header_done()) return HeadOutcome::kMalformed;

  // Exactly "chunked" or nothing: any other coding, a list of codings or a
  // second field is refused rather than guessed at, and a length beside a
  // coding is the classic request-smuggling shape.
  const auto& msg = parser.get();
  size_t codings = msg.count(bhttp::field::transfer_encoding);
  if (codings > 1) return HeadOutcome::kUnsupportedEncoding;
  if (codings == 1) {
    if (!equalsIgnoreCase(msg[bhttp::field::transfer_encoding], "chunked")) return HeadOutcome::kUnsupportedEncoding;
    if (msg.count(bhttp::field::content_length) > 0) return HeadOutcome::kMalformed;
  }
  return HeadOutcome::kOk;
}

asio::awaitable<boost::system::error_code> readMore(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeadReadSize), asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  co_return ec;
}

}  // namespace

asio::awaitable<HeadOutcome> readRequestHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser, const ConnectionLimits& limits,
                                             bool firstRequest) {
  // A read that fails, the deadline's included, ends the connection
  // without a reply: the peer is gone or not worth one.
  if (buffer.size() == 0) {
    stream.expires_after(firstRequest ? limits.headerTimeout : limits.idleTimeout);
    if (co_await readMore(stream, buffer)) co_return HeadOutcome::kClosed;
  }
  stream.expires_after(limits.headerTimeout);
  size_t scanned = 0, lineStart = 0, headLength = 0;
  for (;;) {
    if (scanned == 0) skipLeadingBlankLines(buffer);
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    Scan scan = scanHead(data, scanned, lineStart, headLength);
    if (scan == Scan::kTooLarge || (scan == Scan::kIncomplete && data.size() > limits.maxHeaderBytes))
      co_return HeadOutcome::kTooLarge;
    if (scan == Scan::kComplete) {
      if (headLength > limits.maxHeaderBytes) co_return HeadOutcome::kTooLarge;
      HeadOutcome outcome = parseHead(parser, data.data(), headLength, limits);
      buffer.consume(headLength);
      co_return outcome;
    }
    if (co_await readMore(stream, buffer)) co_return HeadOutcome::kClosed;
  }
}

bool expectsContinue(const RequestParser& parser) {
  const auto& msg = parser.get();
  return msg.version() >= 11 && equalsIgnoreCase(msg[bhttp::field::expect], "100-continue");
}

asio::awaitable<boost::system::error_code> writeContinue(beast::tcp_stream& stream, std::chrono::nanoseconds timeout) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  stream.expires_after(timeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace fernlow::http
