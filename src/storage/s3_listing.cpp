/*
 * Asks the object store for one page of a bucket's keys and turns the reply into plain values.
 * ListObjectsPage sends the request, reads the store's clock from the Date header and hands the
 * body to ParseListPage, which cuts out the entries by searching for their tags. Nothing is kept
 * between calls: a caller walks the bucket by passing the token of one page into the next call.
 */
#include "storage/s3_listing.h"

#include <array>
#include <chrono>

#include "base/time.h"

namespace fernlow::storage {

namespace {

namespace chr = std::chrono;

Error Unreadable(std::string_view why) { return InternalError("unreadable page: " + std::string(why)); }

// Reads exactly `width` decimal digits at `at`; a sign, a space or a text that is too short gives
// nothing.
std::optional<int> Digits(std::string_view text, size_t at, size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (char c : text.substr(at, width)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// ParseDbTime signals failure by the zero time, which becomes nothing here.
std::optional<chr::system_clock::time_point> ParseIsoTime(std::string_view text) {
  const Timestamp t = ParseDbTime(text);
  if (t.IsZero()) return std::nullopt;
  return chr::system_clock::time_point(
      chr::duration_cast<chr::system_clock::duration>(chr::seconds(t.unixSeconds) + chr::nanoseconds(t.nanos)));
}

}  // namespace

std::optional<chr::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  // 0    5  8   12   17 20 23 26
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, so the fixed positions used below all lie inside the text. The
  // weekday is not compared with the date.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // An index of 12 means that no name matched. chrono counts months from 1, so "Nov" at index 10
  // becomes month 11.
  unsigned month = 0;
  while (month < kMonths.size() && kMonths[month] != text.substr(8, 3)) ++month;
  const auto day = Digits(text, 5, 2), year = Digits(text, 12, 4);
  const auto hour = Digits(text, 17, 2), minute = Digits(text, 20, 2), second = Digits(text, 23, 2);
  if (month == kMonths.size() || !day || !year || !hour || !minute || !second) return std::nullopt;
  const chr::year_month_day date{chr::year{*year}, chr::month{month + 1}, chr::day{static_cast<unsigned>(*day)}};
  // ok() refuses days such as 31 Feb. Second 60 is let through for a leap second and rolls into
  // the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return chr::system_clock::time_point(chr::sys_days{date}) + chr::hours(*hour) + chr::minutes(*minute) +
         chr::seconds(*second);
}

Result<S3ListPage> ParseListPage(std::string_view xml) {
  // A body cut short at the client's bound lacks its end; reading it in
  // part would silently skip objects.
  if (xml.find("</ListBucketResult>") == std::string_view::npos) return Fail(Unreadable("the document is incomplete"));
  S3ListPage page;
  constexpr std::string_view kOpen = "<Contents>", kClose = "</Contents>";
  for (size_t at = xml.find(kOpen); at != std::string_view::npos; at = xml.find(kOpen, at)) {
    const size_t end = xml.find(kClose, at);
    if (end == std::string_view::npos) return Fail(Unreadable("an object entry is not closed"));
    // Cutting the entry out first keeps the lookups below from finding an element of a later
    // object.
    const std::string_view entry = xml.substr(at, end - at);
    std::string key = XmlElementText(entry, "Key");
    if (key.empty()) return Fail(Unreadable("an object entry has no key"));
    // A LastModified that cannot be read leaves the time empty and does not fail the page.
    page.objects.push_back({std::move(key), ParseIsoTime(XmlElementText(entry, "LastModified"))});
    at = end + kClose.size();
  }
  if (XmlElementText(xml, "IsTruncated") == "true") {
    page.nextToken = XmlElementText(xml, "NextContinuationToken");
    // An empty token means the last page to a caller, so passing it on here would end the walk
    // early.
    if (page.nextToken.empty()) return Fail(Unreadable("a truncated listing names no next page"));
  }
  return page;
}

Result<S3ListPage> ListObjectsPage(S3Client& client, std::string_view token, int maxKeys) {
  // Names sorted, as the signature wants them.
  std::string query;
  if (!token.empty()) query.append("continuation-token=").append(UriEncode(token)).append("&");
  query.append("list-type=2&max-keys=").append(std::to_string(maxKeys));
  auto reply = client.Send({.method = "GET", .query = std::move(query)});
  if (!reply) return Fail(reply.error());
  if (!IsSuccess(*reply)) return Fail(ReplyError(*reply));
  auto storeTime = ParseHttpDate(reply->date);
  if (!storeTime) return Fail(Unreadable("the reply's Date \"" + reply->date + "\" is not an HTTP date"));
  auto page = ParseListPage(reply->body);
  if (!page) return Fail(page.error());
  // ParseListPage sees only the body and leaves this field for its caller.
  page->storeTime = *storeTime;
  return page;
}

}  // namespace fernlow::storage
