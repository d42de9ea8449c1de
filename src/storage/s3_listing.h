// S3 listing: the keys of a bucket, one ListObjectsV2 page at a time, so
// that a bucket of any size is walked in bounded memory. A page carries the
// object store's own clock (its reply's Date), by which its objects'
// LastModified times were stamped.
//
// Thread-safety: free functions; a page is a plain value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/s3_client.h"

namespace fernlow::storage {

struct S3ListedObject {
  std::string key;
  // LastModified, by the object store's clock; nothing when it cannot be read.
  std::optional<std::chrono::system_clock::time_point> lastModified;
};

struct S3ListPage {
  std::vector<S3ListedObject> objects;
  std::string nextToken;                            // the continuation token of the next page; empty on the last
  std::chrono::system_clock::time_point storeTime;  // the reply's Date
};

// The page after `token` (empty: the first), of at most `maxKeys` keys.
// Keep maxKeys near 100: the client keeps 64 KiB of a reply body, and a
// page cut short by that bound is refused rather than read in part.
// Errors: the request's, ReplyError's for a refusal, "unreadable page:
// <why>" for a document or a Date that cannot be read.
Result<S3ListPage> ListObjectsPage(S3Client& client, std::string_view token, int maxKeys);

// The objects and the next token of a ListBucketResult document (the page
// without its time). Errors: "unreadable page: <why>".
Result<S3ListPage> ParseListPage(std::string_view xml);

// An HTTP date in its one current form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace fernlow::storage
