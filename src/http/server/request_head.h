// A request head as it arrives: finding where it ends within its bounds, and
// parsing it once whole. Kept apart from the socket so that every byte
// sequence can be tried against it (see fuzz/).
//
// The HTTP library's parser throws when a field name or value exceeds what it
// can store; the scanner refuses such lines first, and ParseHead catches
// whatever is thrown regardless, so no input can escape as an exception.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fernlow::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The HTTP library cannot hold a field name or value longer than this, so
// lines are bounded below it.
constexpr uint64_t kMaxFieldLineBytes = 65533;

enum class HeadOutcome {
  kOk,
  kClosed,              // the peer left, or sent nothing in time: close quietly
  kTooLarge,            // 431
  kMalformed,           // 400
  kUnsupportedEncoding  // 501: a transfer coding other than chunked
};

// Looks for the blank line that ends a head, in the bytes received so far;
// each call is given all of them again (a longer prefix of the same stream)
// and goes on from where the last one stopped. Empty lines before the
// request line are skipped.
class HeadScanner {
 public:
  enum class State { kIncomplete, kComplete, kTooLarge };

  explicit HeadScanner(uint64_t maxHeaderBytes) : maxHeaderBytes_(maxHeaderBytes) {}
  State Scan(std::string_view received);
  // With kComplete: where the head begins (after skipped empty lines) and
  // the length up to and including its blank line.
  size_t Begin() const { return begin_; }
  size_t End() const { return end_; }

 private:
  uint64_t maxHeaderBytes_;
  bool begun_ = false;
  size_t begin_ = 0, scanned_ = 0, lineStart_ = 0, end_ = 0;
};

// Parses a whole head (as HeadScanner delimits it) into `parser`, and keeps
// to the framing rules: exactly "chunked" or no transfer coding, never one
// beside a Content-Length.
HeadOutcome ParseHead(RequestParser& parser, std::string_view head, uint64_t maxHeaderBytes);

}  // namespace fernlow::http
