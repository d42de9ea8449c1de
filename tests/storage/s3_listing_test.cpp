// The texts of a listing: ListObjectsV2 pages and the Date that tells the
// object store's clock.
#include "storage/s3_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fernlow::storage {
namespace {

using std::chrono::system_clock;

// The refused rows include near misses: the month Now, 30 February, hour 24 and a letter among the
// seconds. They must yield nullopt, not a time moved to a neighbouring valid one.
TEST(S3ListingTest, ParseHttpDateReadsOnlyTheCurrentForm) {
  const auto nov6 = system_clock::time_point(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37 UTC
  const struct {
    std::string text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Thu, 29 Feb 2024 23:59:59 GMT", system_clock::time_point(std::chrono::seconds(1709251199))},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete forms
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Now 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 30 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT lets the remaining rows run after a mismatch; the text is printed because the rows have
  // no names.
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.want) << c.text;
}

TEST(S3ListingTest, ParseListPageTakesEveryEntryAndRefusesAPartOfAPage) {
  // The key must come out unescaped, as ab/x&y, and the .250 of the time must survive as 250
  // milliseconds.
  const std::string entry1 =
      "<Contents><Key>ab/x&amp;y</Key><LastModified>2024-05-01T10:00:00.250Z</LastModified>"
      "<ETag>&quot;e&quot;</ETag><Size>3</Size></Contents>";
  // A time that cannot be read does not cost the entry: its key is kept and lastModified is
  // nullopt.
  const std::string entry2 = "<Contents><Key>cd/z</Key><LastModified>yesterday</LastModified></Contents>";
  // The root element is left open so that each document below closes it or leaves it cut short.
  // KeyCount stays 2 even on the page without entries, so it is not held against their number.
  const std::string head = "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><KeyCount>2</KeyCount>";
  auto page =
      ParseListPage(head + "<IsTruncated>true</IsTruncated><NextContinuationToken>t/1=</NextContinuationToken>" +
                    entry1 + entry2 + "</ListBucketResult>");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "ab/x&y");
  // 1714557600 is 2024-05-01 10:00:00 UTC.
  EXPECT_EQ(page->objects[0].lastModified,
            system_clock::time_point(std::chrono::seconds(1714557600)) + std::chrono::milliseconds(250));
  EXPECT_EQ(page->objects[1].key, "cd/z");
  EXPECT_EQ(page->objects[1].lastModified, std::nullopt);
  EXPECT_EQ(page->nextToken, "t/1=");

  // A page without entries is valid, and one that is not truncated needs no token.
  auto last = ParseListPage(head + "<IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_TRUE(last->objects.empty());
  EXPECT_EQ(last->nextToken, "");

  // Whole entries do not rescue a broken page: the first and last rows hold entry1 intact and
  // still give an error, so a caller cannot take part of a listing for all of it.
  const struct {
    const char* name;
    std::string doc;
    std::string error;
  } refused[] = {
      {"cut short", head + entry1 + "<Contents><Key>cd/", "unreadable page: the document is incomplete"},
      {"an entry not closed", head + "<Contents><Key>cd/z</Key></ListBucketResult>",
       "unreadable page: an object entry is not closed"},
      {"an entry without a key", head + "<Contents><Size>1</Size></Contents></ListBucketResult>",
       "unreadable page: an object entry has no key"},
      {"truncated without a token", head + "<IsTruncated>true</IsTruncated>" + entry1 + "</ListBucketResult>",
       "unreadable page: a truncated listing names no next page"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = ParseListPage(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace fernlow::storage
