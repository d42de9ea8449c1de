// The reply to a GET or HEAD of a stored content: which status and head
// each combination of Range, If-None-Match and If-Range gets, and what of
// the content it reads to make it (never the bytes before a range).
#include "http/content_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernlow::http {
namespace {

// A content in memory that notes every read it is asked for.
class NotedContent final : public ContentReader {
 public:
  // With absent set, Size and ReadAll fail as for a content that does not exist, whatever bytes
  // holds.
  explicit NotedContent(std::string bytes, bool absent = false) : bytes_(std::move(bytes)), absent_(absent) {}

  // The read is noted before the absence check, so a failed attempt counts in reads too.
  Result<uint64_t> Size() override {
    reads.push_back("size");
    if (absent_) return Fail(NotFoundError("no such content"));
    return bytes_.size();
  }
  Result<std::unique_ptr<ByteSource>> ReadAll() override {
    reads.push_back("all");
    if (absent_) return Fail(NotFoundError("no such content"));
    return std::unique_ptr<ByteSource>(std::make_unique<StringByteSource>(bytes_));
  }
  // Notes offset and length, not first and last position: bytes=2-4 appears as "range 2+3". The
  // offset must not exceed the size, or substr throws. Absence is not checked here, as the tests
  // expect Size to be asked before any range and to fail first.
  Result<std::unique_ptr<ByteSource>> ReadRange(uint64_t offset, uint64_t length) override {
    reads.push_back("range " + std::to_string(offset) + "+" + std::to_string(length));
    return std::unique_ptr<ByteSource>(std::make_unique<StringByteSource>(bytes_.substr(offset, length)));
  }

  // Public so that a test can compare the exact calls and their order.
  std::vector<std::string> reads;

 private:
  std::string bytes_;
  bool absent_;
};

const std::string kHash = "abc123";
// The same hash in double quotes, the form the ETag header must have. ServeContent is given only
// the bare hash and has to add the quotes itself.
const std::string kTag = "\"abc123\"";

// Stands for the headers an endpoint adds for its content. They are expected on 200 and 206
// replies; X-Version must be missing from 304 and 416.
Headers EndpointFields() {
  Headers fields;
  fields.Set("Content-Type", "text/plain; charset=utf-8");
  fields.Set("X-Version", "7");
  return fields;
}

// Takes a list of pairs and uses Add, not a map and Set, so that a request can carry the same
// field twice, as the cases with two Range or two If-None-Match fields need.
Request RequestOf(std::string method, const std::vector<std::pair<std::string, std::string>>& headers) {
  Request req;
  req.method = std::move(method);
  for (const auto& [name, value] : headers) req.headers.Add(name, value);
  return req;
}

// A reply holds its body either in a stream or in the body string, as the 416 error text does.
// Reading stops at 1 MiB, far above the ten bytes used here. A read error comes back in angle
// brackets, so the failed comparison shows its message.
std::string BodyOf(Response& r) {
  if (!r.stream) return r.body;
  auto all = ReadAtMost(*r.stream, 1 << 20);
  return all ? *all : "<" + all.error().message + ">";
}

TEST(ServeContent, EachRequestGetsItsReplyAndReadsOnlyWhatItNeeds) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Each case gives a request and the full expected reply. For bytes=-3 of ten bytes the first
  // position is 10 - 3 = 7 and the last is 9, so Content-Range is "bytes 7-9/10" and the reads are
  // "size" and "range 7+3". An empty contentRange means the header must not have a value.
  const struct {
    const char* name;
    std::string content, method;
    Fields headers;
    int status;
    std::string body, contentRange;
    // The exact log of reads in order. A plain GET has only "all", so asking for the size first
    // would fail the case.
    std::vector<std::string> reads;
  } cases[] = {
      {"plain", "0123456789", "GET", {}, 200, "0123456789", "", {"all"}},
      {"a-b", "0123456789", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10", {"size", "range 2+3"}},
      {"a-", "0123456789", "GET", {{"Range", "bytes=6-"}}, 206, "6789", "bytes 6-9/10", {"size", "range 6+4"}},
      {"-n", "0123456789", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10", {"size", "range 7+3"}},
      {"last byte", "0123456789", "GET", {{"Range", "bytes=9-9"}}, 206, "9", "bytes 9-9/10", {"size", "range 9+1"}},
      {"whole as a range",
       "0123456789",
       "GET",
       {{"Range", "bytes=0-"}},
       206,
       "0123456789",
       "bytes 0-9/10",
       {"size", "range 0+10"}},
      {"past the end",
       "0123456789",
       "GET",
       {{"Range", "bytes=10-"}},
       416,
       "{\"error\":\"range not satisfiable\"}\n",
       "bytes */10",
       {"size"}},
      {"empty content, any range",
       "",
       "GET",
       {{"Range", "bytes=0-0"}},
       416,
       "{\"error\":\"range not satisfiable\"}\n",
       "bytes */0",
       {"size"}},
      {"empty content, plain", "", "GET", {}, 200, "", "", {"all"}},
      {"several ranges", "0123456789", "GET", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", "", {"all"}},
      {"malformed range", "0123456789", "GET", {{"Range", "bytes=9-2"}}, 200, "0123456789", "", {"all"}},
      {"two Range fields",
       "0123456789",
       "GET",
       {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}},
       200,
       "0123456789",
       "",
       {"all"}},
      // If-None-Match: 304 after the content is found there.
      {"not modified", "0123456789", "GET", {{"If-None-Match", kTag}}, 304, "", "", {"size"}},
      {"not modified, weak", "0123456789", "GET", {{"If-None-Match", "W/" + kTag}}, 304, "", "", {"size"}},
      {"not modified, star", "0123456789", "GET", {{"If-None-Match", "*"}}, 304, "", "", {"size"}},
      {"not modified, in a list", "0123456789", "GET", {{"If-None-Match", "\"x\", " + kTag}}, 304, "", "", {"size"}},
      {"not modified, second field",
       "0123456789",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-None-Match", kTag}},
       304,
       "",
       "",
       {"size"}},
      {"not modified before the range",
       "0123456789",
       "GET",
       {{"If-None-Match", kTag}, {"Range", "bytes=10-"}},
       304,
       "",
       "",
       {"size"}},
      {"another tag", "0123456789", "GET", {{"If-None-Match", "\"x\""}}, 200, "0123456789", "", {"all"}},
      // If-Range: the range only while the tag is the content's.
      {"if-range match",
       "0123456789",
       "GET",
       {{"Range", "bytes=1-2"}, {"If-Range", kTag}},
       206,
       "12",
       "bytes 1-2/10",
       {"size", "range 1+2"}},
      {"if-range mismatch",
       "0123456789",
       "GET",
       {{"Range", "bytes=1-2"}, {"If-Range", "\"x\""}},
       200,
       "0123456789",
       "",
       {"all"}},
      {"if-range weak",
       "0123456789",
       "GET",
       {{"Range", "bytes=1-2"}, {"If-Range", "W/" + kTag}},
       200,
       "0123456789",
       "",
       {"all"}},
      {"if-range date",
       "0123456789",
       "GET",
       {{"Range", "bytes=1-2"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       200,
       "0123456789",
       "",
       {"all"}},
      // HEAD: the length alone, whatever range is asked.
      {"head", "0123456789", "HEAD", {}, 200, "", "", {"size"}},
      {"head ignores a range", "0123456789", "HEAD", {{"Range", "bytes=0-1"}}, 200, "", "", {"size"}},
      {"head, not modified", "0123456789", "HEAD", {{"If-None-Match", kTag}}, 304, "", "", {"size"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new content for each case, so that its log starts empty.
    NotedContent content(c.content);
    Request req = RequestOf(c.method, c.headers);
    auto reply = ServeContent(req, content, kHash, EndpointFields());
    // Stops the whole test on an error, because the reply is dereferenced right after.
    ASSERT_TRUE(reply) << reply.error().message;
    Response& r = *reply;
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.verbatim);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.contentRange);
    // True for the replies that describe the content itself; 304 and 416 must not carry the
    // endpoint's fields or Accept-Ranges.
    const bool carries = c.status == 200 || c.status == 206;
    // A 304 still names the tag it matched, while a 416 has none.
    EXPECT_EQ(r.headers.Get("ETag"), c.status == 416 ? "" : kTag);
    EXPECT_EQ(r.headers.Get("Accept-Ranges"), carries ? "bytes" : "");
    EXPECT_EQ(r.headers.Get("X-Version"), carries ? "7" : "");
    if (carries) EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    // A HEAD reply has no stream to take a length from, so ServeContent must set Content-Length
    // itself: "10" here, even when a range was asked for.
    if (c.method == "HEAD" && c.status == 200) {
      EXPECT_EQ(r.stream, nullptr);
      EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.content.size()));
    } else {
      EXPECT_FALSE(r.headers.Has("Content-Length")) << "the connection sets it from the stream";
      // Without a stream the left side is nullopt, which equals no size. So even the empty content
      // must come as a stream, of length 0, and a range's stream must give the range's length, 3
      // for bytes=2-4.
      if (carries) EXPECT_EQ(r.stream ? r.stream->Length() : std::nullopt, c.body.size());
    }
    // Reads the stream, so it comes after the check of its length.
    EXPECT_EQ(BodyOf(r), c.body);
    // BodyOf reads from the source already handed out, not from content, so the log holds only
    // what ServeContent asked for.
    EXPECT_EQ(content.reads, c.reads);
  }
}

// A content that is not there fails whichever read finds it; nothing is
// replied, not even a 304.
TEST(ServeContent, AnAbsentContentIsTheReadersError) {
  // The plain GET meets the absence in ReadAll, the other requests in Size. "*" matches any tag,
  // so only the failed read keeps that request from getting a 304.
  const std::vector<std::pair<std::string, std::string>> asks[] = {
      {}, {{"Range", "bytes=0-1"}}, {{"If-None-Match", "*"}}};
  for (const std::string method : {"GET", "HEAD"}) {
    for (const auto& headers : asks) {
      NotedContent content("", /*absent=*/true);
      Request req = RequestOf(method, headers);
      auto reply = ServeContent(req, content, kHash, EndpointFields());
      ASSERT_FALSE(reply) << method;
      // The reader's own kind of error must come through, so that a caller can tell absence from
      // other failures.
      EXPECT_TRUE(reply.error().IsNotFound());
      // One read only: the first failure ends the work, with no second attempt by another method.
      EXPECT_EQ(content.reads.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace fernlow::http
