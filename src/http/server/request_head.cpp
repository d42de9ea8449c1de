/*
 * Finds the end of a request head in a growing buffer, then parses the whole head and checks how
 * its body is framed. The scanner keeps offsets between calls, so bytes already searched are not
 * searched again and the buffer may move. Parser errors and exceptions both come back as an
 * outcome.
 */
#include "http/server/request_head.h"

#include <boost/asio/buffer.hpp>

#include <cstring>
#include <stdexcept>

#include "http/message.h"

namespace fernlow::http {

namespace bhttp = boost::beast::http;

HeadScanner::State HeadScanner::Scan(std::string_view received) {
  while (scanned_ < received.size()) {
    if (!begun_) {
      if (received[scanned_] == '\r' || received[scanned_] == '\n') {
        // Skipped empty lines count against the bound too, so a stream of bare line ends cannot go
        // on forever.
        if (++scanned_ > maxHeaderBytes_) return State::kTooLarge;
        continue;
      }
      begun_ = true;
      begin_ = lineStart_ = scanned_;
    }
    const void* lf = std::memchr(received.data() + scanned_, '\n', received.size() - scanned_);
    if (!lf) {
      scanned_ = received.size();
      break;
    }
    size_t at = static_cast<const char*>(lf) - received.data();
    size_t lineLength = at - lineStart_;
    if (lineLength > 0 && received[at - 1] == '\r') --lineLength;
    if (lineLength == 0) {
      // For "GET / HTTP/1.1\r\n\r\n" the second line feed is at 17 on a line starting at 16; less
      // its carriage return the line is empty, so end_ is 18.
      end_ = at + 1;
      return end_ - begin_ > maxHeaderBytes_ ? State::kTooLarge : State::kComplete;
    }
    if (lineLength > kMaxFieldLineBytes) return State::kTooLarge;
    lineStart_ = scanned_ = at + 1;
  }
  if (!begun_) return State::kIncomplete;
  // An unfinished line may still lose a carriage return at its end.
  if (received.size() - lineStart_ > kMaxFieldLineBytes + 1 || received.size() - begin_ > maxHeaderBytes_)
    return State::kTooLarge;
  return State::kIncomplete;
}

HeadOutcome ParseHead(RequestParser& parser, std::string_view head, uint64_t maxHeaderBytes) {
  parser.header_limit(static_cast<uint32_t>(maxHeaderBytes + 1));
  // The parser's default body limit would reject a large declared length here; the size is judged
  // later, when the body is placed.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  try {
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  } catch (const std::length_error&) {
    return HeadOutcome::kTooLarge;
  } catch (const std::exception&) {
    return HeadOutcome::kMalformed;
  }
  if (ec == bhttp::error::bad_transfer_encoding) return HeadOutcome::kUnsupportedEncoding;
  if (ec == bhttp::error::header_limit) return HeadOutcome::kTooLarge;
  // The head was passed in whole, so a parser that still wants more was given a bad one.
  if (ec || !parser.is_header_done()) return HeadOutcome::kMalformed;

  // Exactly "chunked" or nothing: any other coding, a list of codings or a
  // second field is refused rather than guessed at, and a length beside a
  // coding is the classic request-smuggling shape.
  const auto& msg = parser.get();
  size_t codings = msg.count(bhttp::field::transfer_encoding);
  if (codings > 1) return HeadOutcome::kUnsupportedEncoding;
  if (codings == 1) {
    if (!EqualsIgnoreCase(msg[bhttp::field::transfer_encoding], "chunked")) return HeadOutcome::kUnsupportedEncoding;
    if (msg.count(bhttp::field::content_length) > 0) return HeadOutcome::kMalformed;
  }
  return HeadOutcome::kOk;
}

}  // namespace fernlow::http
