/*
 * Drives the HTTP middlewares and nearby request and reply helpers with hand-built requests,
 * without a socket. The middleware tests put a small handler at the end of a Chain, call the
 * resulting Handler directly and compare the reply with a table row. StringSource serves both
 * directions: as a request body to be read whole, and as a response stream that Compression may
 * wrap. Inflate undoes the compression, so the tests compare the original text and not the
 * compressed bytes.
 */
#include "http/middleware.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "http/compression.h"
#include "http/reply.h"

namespace fernlow::http {
namespace {

// A handler that reports what the chain above it left in the request.
Response EchoClient(Request& req) {
  Response r;
  r.headers.Set("Content-Type", "text/plain");
  // The body joins both addresses with "|", so one string shows what became of remoteAddr and what
  // was stored as client_ip.
  r.body = req.remoteAddr + "|" + std::string(req.ContextValue("client_ip"));
  return r;
}

TEST(RealClientAddress, TrustsForwardingHeadersOnlyFromTrustedPeers) {
  auto trusted = AddressSet::Parse({"127.0.0.0/8", "::1", "10.9.0.0/16"});
  ASSERT_TRUE(trusted);
  // The order matters: the capture must run after the address has been replaced. Swapped,
  // client_ip would still name the peer in the rows where a header is believed.
  Handler h = Chain({RealClientAddress(*trusted), ClientAddressCapture()}, EchoClient);
  struct Case {
    std::string peer;
    // The rows fix a precedence: True-Client-IP before X-Real-IP before X-Forwarded-For, and the
    // first entry of a forwarded list. When no header is believed, remoteAddr keeps its port,
    // while client_ip loses port and brackets: "[2001:db8::9]:5000" gives "2001:db8::9".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  } cases[] = {
      {"127.0.0.1:5000", {{"X-Forwarded-For", "10.1.2.3, 192.168.0.1"}}, "10.1.2.3|10.1.2.3"},
      {"127.0.0.1:5000", {{"X-Real-IP", "10.1.2.4"}, {"X-Forwarded-For", "10.1.2.3"}}, "10.1.2.4|10.1.2.4"},
      {"[::1]:5000", {{"True-Client-IP", "2001:db8::1"}, {"X-Real-IP", "10.1.2.4"}}, "2001:db8::1|2001:db8::1"},
      {"10.9.8.7:5000", {{"X-Real-IP", "10.1.2.5"}}, "10.1.2.5|10.1.2.5"},
      // Not an address: the peer stands.
      {"127.0.0.1:5000", {{"X-Forwarded-For", "not-an-ip"}}, "127.0.0.1:5000|127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Real-IP", "10.1.2.3:80"}}, "127.0.0.1:5000|127.0.0.1"},
      // An untrusted peer cannot choose its address.
      {"203.0.113.9:5000", {{"X-Forwarded-For", "10.1.2.3"}}, "203.0.113.9:5000|203.0.113.9"},
      {"[2001:db8::9]:5000", {{"X-Real-IP", "10.1.2.3"}}, "[2001:db8::9]:5000|2001:db8::9"},
  };
  for (const auto& c : cases) {
    Request req;
    req.remoteAddr = c.peer;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    EXPECT_EQ(h(req).body, c.expected) << c.peer;
  }
}

TEST(AddressSetTest, RejectsMalformedEntries) {
  // Each entry breaks one limit: an octet over 255, a prefix over 32 for IPv4 or over 128 for
  // IPv6, a prefix that is no number, and a host name, which is not an address.
  for (std::string bad : {"300.1.1.1", "10.0.0.0/33", "::1/129", "10.0.0.0/x", "host.example"})
    EXPECT_FALSE(AddressSet::Parse({bad})) << bad;
}

// windowBits picks the wrapper zlib expects: 15 reads a zlib stream, and 31, which is 15 + 16,
// reads gzip. Everything is inflated in one call, so the result has to fit the 1 MiB buffer;
// otherwise Z_STREAM_END is not reached and the expectation fails.
std::string Inflate(const std::string& data, int windowBits) {
  z_stream z{};
  inflateInit2(&z, windowBits);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out(1 << 20, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Serves a string it owns in pieces of at most 1000 bytes and returns 0 at the end. The 5000-byte
// text therefore needs at least five reads, and a consumer that reads only once loses data.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The subtraction cannot wrap, because pos_ grows only by an n already capped at what is left.
    n = std::min(n, std::min<size_t>(s_.size() - pos_, 1000));  // small pieces on purpose
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(Compression, DecidesByContentTypeAndEncoding) {
  std::string text(5000, 'a');
  struct Case {
    std::string accept, type, existingEncoding;
    bool stream;
    std::string expectEncoding;
    // Rows that leave this out get false. With true, even a compressible type and a willing client
    // must give the body unchanged.
    bool verbatim = false;
  } cases[] = {
      {"gzip, deflate", "application/json", "", false, "gzip"},
      {"deflate", "text/html; charset=utf-8", "", false, "deflate"},
      {"gzip", "image/svg+xml", "", true, "gzip"},
      {"deflate", "text/plain", "", true, "deflate"},
      {"gzip", "application/octet-stream", "", false, ""},
      {"gzip", "", "", false, ""},
      {"gzip", "text/plain", "br", false, "br"},
      {"identity", "application/json", "", false, ""},
      // A stored content goes out as stored, whatever its type.
      {"gzip", "text/html; charset=utf-8", "", true, "", true},
      {"gzip, deflate", "application/json", "", false, "", true},
  };
  for (const auto& c : cases) {
    Handler h = Chain({Compression(5)}, [&](Request&) {
      Response r;
      r.verbatim = c.verbatim;
      if (!c.type.empty()) r.headers.Set("Content-Type", c.type);
      if (!c.existingEncoding.empty()) r.headers.Set("Content-Encoding", c.existingEncoding);
      if (c.stream) r.stream = std::make_shared<StringSource>(text);
      else r.body = text;
      return r;
    });
    Request req;
    req.headers.Add("Accept-Encoding", c.accept);
    Response r = h(req);
    EXPECT_EQ(r.headers.Get("Content-Encoding"), c.expectEncoding) << c.accept << " " << c.type;
    std::string body = r.body;
    if (r.stream) {
      body.clear();
      // Smaller than StringSource's 1000-byte cap, so reading the plain text straight from it
      // takes six full reads and one of 338 bytes.
      char buf[777];
      for (;;) {
        auto n = r.stream->Read(buf, sizeof buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    // "deflate" is checked as a zlib stream, not as raw deflate data. The "br" row falls through
    // to the last branch: the handler's body must pass untouched.
    if (c.expectEncoding == "gzip") EXPECT_EQ(Inflate(body, 31), text);
    else if (c.expectEncoding == "deflate") EXPECT_EQ(Inflate(body, 15), text);
    else EXPECT_EQ(body, text);
    // Vary is expected only where the middleware did the encoding, so the reply that arrived with
    // "br" has none.
    EXPECT_EQ(r.headers.Has("Vary"), c.expectEncoding == "gzip" || c.expectEncoding == "deflate");
  }
}

TEST(RequestBody, ReadWholeIsBounded) {
  // With a limit of 100, exactly 100 bytes pass. The 101 undeclared bytes can only be caught while
  // reading, whereas the 10-byte body is refused for its declared length of 101.
  struct Case {
    size_t size;
    std::optional<uint64_t> declared;
    bool ok;
  } cases[] = {{100, 100, true}, {100, std::nullopt, true}, {101, std::nullopt, false}, {10, 101, false}};
  for (const auto& c : cases) {
    StringSource src(std::string(c.size, 'x'));
    Request req;
    req.body = &src;
    req.contentLength = c.declared;
    req.maxBodyBytes = 100;
    auto body = req.ReadBody();
    EXPECT_EQ(body.has_value(), c.ok) << c.size;
    if (!c.ok) EXPECT_EQ(body.error().kind, ErrorKind::TooLarge);
    else EXPECT_EQ(body->size(), c.size);
  }
}

TEST(Replies, ErrorAndJsonShapes) {
  Response e = ErrorJson(413, "request body too large");
  EXPECT_EQ(e.status, 413);
  EXPECT_EQ(e.body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(e.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.headers.Get("X-Content-Type-Options"), "nosniff");
  Response j = JsonReply(boost::json::object{{"b", "<&>"}, {"a", 1}});
  EXPECT_EQ(j.body, "{\"b\":\"\\u003c\\u0026\\u003e\",\"a\":1}\n");
  EXPECT_EQ(j.headers.Get("Content-Type"), "application/json");
}

TEST(Query, FirstValueDecoded) {
  Request req;
  // Both "%20" and "+" decode to a space, the first folder_id wins, and "flag" counts as present
  // without an equals sign.
  req.rawQuery = "since=a%20b+c&folder_id=1&folder_id=2&flag";
  EXPECT_EQ(req.Query("since"), "a b c");
  EXPECT_EQ(req.Query("folder_id"), "1");
  EXPECT_TRUE(req.HasQuery("flag"));
  EXPECT_FALSE(req.HasQuery("none"));
}

}  // namespace
}  // namespace fernlow::http
