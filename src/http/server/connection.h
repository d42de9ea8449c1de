// The pieces of one HTTP connection that the server's session loop strings
// together: reading a bounded request head within its deadline, and the
// request body, either read whole on the I/O side before the handler runs or
// pulled by the handler from its own thread, each read under a deadline.
// Internal to the server (Asio side); one connection's objects are used by
// one party at a time: the session coroutine, or the handler it waits for.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/result.h"
#include "http/server/deadlines.h"
#include "http/server/request_head.h"
#include "http/server/server.h"

namespace fernlow::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Reads one request head into `parser`, leaving what follows it in
// `buffer`. A keep-alive connection waits up to the idle timeout for the
// first byte, unless the server stops meanwhile (kClosed then); from then
// on (or from the accept, for the first request) the whole head must arrive
// within the header timeout.
asio::awaitable<HeadOutcome> ReadRequestHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             RequestParser& parser, const ConnectionLimits& limits, Deadline& deadline,
                                             bool firstRequest);

// "Expect: 100-continue" on an HTTP/1.1 request.
bool ExpectsContinue(const RequestParser& parser);

inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// Writes the interim "100 Continue" reply.
asio::awaitable<boost::system::error_code> WriteContinue(beast::tcp_stream& stream, Deadline& deadline,
                                                         std::chrono::nanoseconds timeout);

// A body read whole by the connection before the handler runs.
struct PreReadBody {
  std::string bytes;
  bool tooLarge = false;  // more than the bound arrived; the rest is unread
  bool failed = false;    // the peer left or stalled; the connection is done
};

// Reads the rest of the request body into memory, up to `limits.maxBodyBytes`
// (a declared length over the bound is not read at all).
asio::awaitable<PreReadBody> ReadBodyWhole(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                           const ConnectionLimits& limits, Deadline& deadline);

// The request body as a handler pulls it from a thread of its own: each
// read hands one socket read to the connection's executor and waits for it,
// under the body timeout. A body of declared length is read straight into
// the caller's buffer (after the bytes that came with the head); a chunked
// one goes through the parser. Sends "100 Continue" first when the client
// waits for it.
class SocketBody : public ByteSource {
 public:
  SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser, Deadline& deadline,
             std::chrono::nanoseconds timeout, bool sendContinue);

  // The declared Content-Length; none for a chunked body.
  std::optional<uint64_t> Length() const override;
  Result<size_t> Read(char* out, size_t size) override;

  // Every byte of the body has been read.
  bool Complete() const { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
  bool Failed() const { return failed_; }
  std::optional<uint64_t> Remaining() const { return remaining_; }
  // Accounts for body bytes the connection discarded itself.
  void Skip(uint64_t n) { *remaining_ -= n; }

 private:
  Result<size_t> ReadDirect(char* out, size_t size);
  Result<size_t> ReadParsed(char* out, size_t size);
  Status SendContinue();
  Result<size_t> Broken(const boost::system::error_code& ec);

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  Deadline& deadline_;
  std::chrono::nanoseconds timeout_;
  bool continuePending_;
  std::optional<uint64_t> remaining_;  // set for a body of declared length
  bool failed_ = false;
};

// A body the server will not read: over the bound of bodies read whole.
class RefusedBody : public ByteSource {
 public:
  Result<size_t> Read(char*, size_t) override;
};

}  // namespace fernlow::http
