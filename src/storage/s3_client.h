// S3Client: the requests of the S3 content store, sent with libcurl and
// signed by libcurl itself (AWS Signature Version 4, CURLOPT_AWS_SIGV4). It
// knows where the bucket is (path-style under a configured endpoint,
// virtual-hosted on AWS when none is set), the time limits of a request, and
// how an S3 error reply reads; it knows nothing of content hashes.
//
// Requests run on lanes. A lane is one curl multi handle, which keeps the
// open connections, and the easy handles that run on it; an operation borrows
// a lane for as long as it lasts (a download: until its stream is closed), so
// connections are reused from one operation to the next while no handle is
// ever touched by two threads at once.
//
// Thread-safety: S3Client may be used from any number of threads at once. A
// borrowed lane, and each S3Exchange, belongs to the thread that holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/curl_handle.h"

namespace fernlow::storage {

struct S3ClientSettings {
  std::string endpoint;  // e.g. "http://127.0.0.1:9000"; empty: AWS's regional endpoint
  std::string region;    // signing region; empty means "us-east-1"
  std::string bucket;
  std::string accessKey;
  std::string secretKey;  // handed to libcurl only; never part of a message
  // A request that moves no byte for this long fails (whole seconds).
  std::chrono::seconds lowSpeedTime{30};
};

// A byte range of an open file, sent as a request body.
struct FileRange {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};

struct S3Request {
  const char* method = "GET";  // GET, HEAD, PUT, POST or DELETE
  std::string key;             // object key; empty addresses the bucket itself
  // The query in canonical form: names sorted, each followed by "=", names
  // and values encoded with UriEncode. libcurl signs it as it stands.
  std::string query;
  // x-amz-content-sha256: the body's SHA-256 in hexadecimal, or
  // "UNSIGNED-PAYLOAD"; empty means the digest of an empty body.
  std::string payloadHash;
  std::optional<FileRange> file;  // PUT body
  std::string range;              // a GET's Range header value ("bytes=0-99"), when not empty
  std::string text;               // POST body (small XML)
};

struct S3Reply {
  long status = 0;
  std::string reason;  // the status line's reason phrase, when it has one
  std::string etag;
  std::string date;  // the Date field: the store's clock when it answered
  std::optional<uint64_t> contentLength;
  std::string contentRange;  // of a 206: "bytes 0-99/1000"
  std::string body;          // at most kKeptBodyBytes of it
};

// The state of one request on one easy handle, filled by libcurl's
// callbacks; it must stay at one address while the request runs.
class S3Exchange {
 public:
  static constexpr size_t kKeptBodyBytes = 64 * 1024;

  S3Exchange() = default;
  S3Exchange(const S3Exchange&) = delete;
  S3Exchange& operator=(const S3Exchange&) = delete;

  // The reply's head is complete (a final status, not 100 Continue).
  bool HeadersDone() const { return headersDone_; }
  long Status() const { return reply_.status; }
  const S3Reply& Reply() const { return reply_; }
  // Keeps a piece of the reply body, up to kKeptBodyBytes.
  void KeepBody(const char* data, size_t size);
  // The request's outcome once libcurl reports it done: the reply, whatever
  // its status, or the transport failure (a refused connection, a stall).
  Result<S3Reply> Finish(CURLcode rc);

 private:
  friend class S3Client;
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);

  S3Reply reply_;
  bool headersDone_ = false;
  FileRange file_;
  int64_t sent_ = 0;       // bytes of file_ handed to libcurl
  std::string readError_;  // why the body could not be read, when it could not
  net::CurlList headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// One curl multi handle and the easy handles that run on it.
class S3Lane {
 public:
  S3Lane();
  ~S3Lane();
  S3Lane(const S3Lane&) = delete;
  S3Lane& operator=(const S3Lane&) = delete;

  CURLM* Multi() const { return multi_; }
  // The i-th easy handle, made when first asked for.
  CURL* Easy(size_t i);

  // Runs the transfers added to the multi handle until none is left,
  // handing each finished one (already removed) to onDone, which may add
  // more. Fails only when the multi handle itself fails.
  Status Run(const std::function<void(CURL*, CURLcode)>& onDone);
  // One step of the same: lets libcurl work on every transfer without
  // waiting, and reports the finished ones. Answers how many were still
  // running before onDone was called.
  Result<int> Step(const std::function<void(CURL*, CURLcode)>& onDone);
  // Waits for activity on the transfers' connections (at most a second).
  void Wait();

 private:
  CURLM* multi_;
  std::vector<net::CurlEasy> easies_;
};

class S3Client {
 public:
  explicit S3Client(S3ClientSettings settings);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const std::string& Bucket() const { return settings_.bucket; }

  // A lane for the caller's use, handed back to the pool when the lease
  // ends.
  class Lease {
   public:
    Lease(S3Client* client, std::unique_ptr<S3Lane> lane) : client_(client), lane_(std::move(lane)) {}
    ~Lease();
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    S3Lane& operator*() const { return *lane_; }
    S3Lane* operator->() const { return lane_.get(); }

   private:
    S3Client* client_;
    std::unique_ptr<S3Lane> lane_;
  };
  Lease Borrow() EXCLUDES(mu_);

  // Sets `easy` up to send `request`, its callbacks writing to `exchange`.
  // The reply body is kept in the exchange (up to its bound) unless the
  // caller sets a write function of its own afterwards.
  void Prepare(CURL* easy, const S3Request& request, S3Exchange& exchange) const;
  // Sends one request and waits for its reply.
  Result<S3Reply> Send(const S3Request& request);
  // Sends `count` requests on one lane, at most `width` at a time:
  // request(i) makes the i-th, done(i, outcome) takes its reply. A request
  // is started only while keepGoing() (when given) says yes. Fails only when
  // the lane itself fails; the requests not done by then never get a done().
  Status SendMany(size_t count, size_t width, const std::function<S3Request(size_t)>& request,
                  const std::function<void(size_t, Result<S3Reply>)>& done,
                  const std::function<bool()>& keepGoing = nullptr);

 private:
  std::string Url(const S3Request& request) const;
  void GiveBack(std::unique_ptr<S3Lane> lane) EXCLUDES(mu_);

  S3ClientSettings settings_;
  std::string sigv4_;   // "aws:amz:<region>:s3"
  std::string origin_;  // scheme, host and path prefix under which keys go
  Mutex mu_;
  std::vector<std::unique_ptr<S3Lane>> idle_ GUARDED_BY(mu_);
};

// True for a 2xx reply.
inline bool IsSuccess(const S3Reply& reply) { return reply.status >= 200 && reply.status < 300; }

// The S3 error code of a reply's error document ("NoSuchKey"), or "".
std::string ErrorCode(const S3Reply& reply);

// A reply that is not a success as an error: "status 404 Not Found:
// NoSuchKey: The specified key does not exist." (a HEAD reply has no
// document: "status 403 Forbidden"). Of kind NotFound for 404.
Error ReplyError(const S3Reply& reply);

// The text of the first <tag> element of an XML document, entities
// decoded; empty when absent.
std::string XmlElementText(std::string_view xml, std::string_view tag);
// `text` with the five XML special characters written as entities.
std::string XmlEscape(std::string_view text);
// The URI encoding of AWS Signature Version 4: every byte except A-Z, a-z,
// 0-9, "-", "_", "." and "~" as %XX with upper-case hexadecimal digits.
std::string UriEncode(std::string_view text);

}  // namespace fernlow::storage
