// The texts of the S3 requests: query encoding for the signature, the XML
// of replies and of the completion request, and error replies as messages.
#include "storage/s3_client.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow::storage {
namespace {

TEST(S3TextsTest, UriEncodeKeepsOnlyUnreservedCharacters) {
  // Encoding works on bytes, not characters: the two UTF-8 bytes of an accented e become %C3%A9,
  // with upper-case digits. A space becomes %20 and not "+", and "/" is encoded too. The signature
  // covers this exact text, so another spelling would not match.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b+c=d&e/f", "a%20b%2Bc%3Dd%26e%2Ff"},
      {"2~Vf8/x==", "2~Vf8%2Fx%3D%3D"},
      {"\xC3\xA9\x01", "%C3%A9%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in), c.want) << c.in;
}

TEST(S3TextsTest, XmlElementTextFindsTheFirstElementAndDecodesEntities) {
  const std::string doc =
      "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>b</Bucket>"
      "<UploadId>a&amp;b&lt;c&gt;&quot;d&apos;&#x20;</"
      "UploadId><UploadId>second</UploadId>"
      "</InitiateMultipartUploadResult>";
  // The five named entities are decoded, while the numeric reference &#x20; stays as written.
  EXPECT_EQ(XmlElementText(doc, "UploadId"), "a&b<c>\"d'&#x20;");
  EXPECT_EQ(XmlElementText(doc, "Bucket"), "b");
  EXPECT_EQ(XmlElementText(doc, "Key"), "");
  // An element without its end tag gives the same empty text as one that is absent, so a cut-off
  // reply yields no partial value.
  EXPECT_EQ(XmlElementText("<Code>unclosed", "Code"), "");
  EXPECT_EQ(XmlEscape("\"etag\" & <more> 'x'"), "&quot;etag&quot; &amp; &lt;more&gt; &apos;x&apos;");
  EXPECT_EQ(XmlElementText("<ETag>" + XmlEscape("\"a&b\"") + "</ETag>", "ETag"), "\"a&b\"");
}

TEST(S3TextsTest, ReplyErrorNamesStatusCodeAndMessage) {
  // S3 can send an error document under status 200, so the body has to count as well as the
  // status. Parts that a reply lacks are left out together with their separators.
  const struct {
    const char* name;
    S3Reply reply;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"absent key",
       {.status = 404,
        .reason = "Not Found",
        .body = "<Error><Code>NoSuchKey</Code><Message>The specified key does "
                "not exist.</Message></Error>"},
       "status 404 Not Found: NoSuchKey: The specified key does not exist.",
       ErrorKind::NotFound},
      {"HEAD has no document", {.status = 403, .reason = "Forbidden"}, "status 403 Forbidden", ErrorKind::Internal},
      {"no reason phrase (HTTP/2)", {.status = 503}, "status 503", ErrorKind::Internal},
      {"error document in a 200",
       {.status = 200, .reason = "OK", .body = "<Error><Code>InternalError</Code></Error>"},
       "status 200 OK: InternalError",
       ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = ReplyError(c.reply);
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.kind, c.kind);
  }
  // Gives the bare code, without status or message, for callers that choose by it.
  EXPECT_EQ(ErrorCode({.status = 404, .body = "<Error><Code>NoSuchBucket</Code></Error>"}), "NoSuchBucket");
}

}  // namespace
}  // namespace fernlow::storage
