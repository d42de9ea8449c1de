/*
 * Builds, signs and runs S3 requests over libcurl's multi interface and turns what comes back into
 * replies or errors. Send and SendMany borrow a lane, let Prepare set up an easy handle, and drive
 * it with S3Lane::Run, while libcurl calls the static S3Exchange functions to fill the reply and
 * read the upload body. Finish then gives the outcome. The client's idle lanes are shared between
 * threads under its mutex; a borrowed lane and its exchanges are used without a lock. The text
 * helpers at the end read error documents and encode XML and query values.
 */
#include "storage/s3_client.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/byte_source.h"

namespace fernlow::storage {

namespace {

// SHA-256 of no bytes: the payload hash of a request without a body.
constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

constexpr long kConnectTimeoutMs = 10'000;
// libcurl's pieces of an upload body; larger than its default of 64 KiB so
// that a part of many megabytes costs fewer calls.
constexpr long kUploadBufferBytes = 512 * 1024;
// Lanes kept for reuse when nobody holds them; more are made when needed
// and closed when handed back beyond this.
constexpr size_t kIdleLanes = 8;
// Connections one lane keeps open (several run at once for part uploads
// and batches of existence checks).
constexpr long kLaneConnections = 16;

// Header names are case-insensitive, and HTTP/2 sends them in lower case. The casts matter because
// std::tolower is undefined for a negative char.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The line ends are stripped here because libcurl hands header lines over with their CRLF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found" → 404 and "Not Found"; HTTP/2 has no phrase.
void ParseStatusLine(std::string_view line, S3Reply& reply) {
  line = Trim(line);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  long status = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
  // An unreadable number leaves the status at 0, so OnHeader does not take the blank line after it
  // for the end of a final head.
  if (ec != std::errc()) return;
  reply.status = status;
  reply.reason = std::string(Trim(std::string_view(end, rest.data() + rest.size() - end)));
}

std::string XmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  // One pass, with the output never scanned again: "&amp;lt;" becomes "&lt;" and not "<".
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

// ---- exchange --------------------------------------------------------------

void S3Exchange::KeepBody(const char* data, size_t size) {
  // With 65,000 bytes kept of 65,536, a piece of 1,000 adds only 536. The inner min keeps the
  // unsigned subtraction from wrapping.
  size_t room = kKeptBodyBytes - std::min(kKeptBodyBytes, reply_.body.size());
  reply_.body.append(data, std::min(room, size));
}

// The read error comes first because an aborted upload also makes libcurl report a failure, and
// its text would hide the real cause. The reply is moved out, so call this once for each Prepare.
Result<S3Reply> S3Exchange::Finish(CURLcode rc) {
  if (!readError_.empty()) return Fail(InternalError(readError_));
  if (rc != CURLE_OK) return Fail(InternalError(net::CurlErrorText(errbuf_, rc)));
  return std::move(reply_);
}

// libcurl calls this once for each complete header line, which is not null-terminated. Any return
// value other than the line's length would make it fail the transfer.
size_t S3Exchange::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<S3Exchange*>(self);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 100 Continue is followed by the final one.
    ex->reply_ = S3Reply{};
    ex->headersDone_ = false;
    ParseStatusLine(line, ex->reply_);
  } else if (Trim(line).empty()) {
    // The blank line that closes an interim head, such as 100 Continue, must not count as the end
    // of the headers.
    if (ex->reply_.status >= 200) ex->headersDone_ = true;
  } else if (StartsWithNoCase(line, "etag:")) {
    ex->reply_.etag = std::string(Trim(line.substr(5)));
  } else if (StartsWithNoCase(line, "content-range:")) {
    ex->reply_.contentRange = std::string(Trim(line.substr(14)));
  } else if (StartsWithNoCase(line, "date:")) {
    ex->reply_.date = std::string(Trim(line.substr(5)));
  } else if (StartsWithNoCase(line, "content-length:")) {
    std::string_view v = Trim(line.substr(15));
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    // The number must fill the whole value: "12" is taken, while "12, 12" leaves contentLength
    // unset rather than half parsed.
    if (ec == std::errc() && end == v.data() + v.size()) ex->reply_.contentLength = length;
  }
  return n;
}

size_t S3Exchange::OnBody(char* data, size_t size, size_t count, void* self) {
  static_cast<S3Exchange*>(self)->KeepBody(data, size * count);
  // The full size is reported even when KeepBody dropped part of the piece, since a smaller count
  // would make libcurl abort the transfer.
  return size * count;
}

size_t S3Exchange::OnRead(char* buffer, size_t size, size_t count, void* self) {
  auto* ex = static_cast<S3Exchange*>(self);
  const int64_t left = ex->file_.length - ex->sent_;
  if (left <= 0) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size * count)));
  for (;;) {
    // pread leaves the descriptor's own position alone, so several parts can be read from one open
    // file at once. For a range at offset 1000 with 300 bytes sent, it reads from 1300.
    ssize_t n = ::pread(ex->file_.fd, buffer, want, ex->file_.offset + ex->sent_);
    if (n > 0) {
      ex->sent_ += n;
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    // A file that ends early or cannot be read must not go out as a short
    // object: the request is abandoned.
    ex->readError_ = n == 0 ? "read body: the file ended early" : "read body: " + ErrnoText(errno);
    return CURL_READFUNC_ABORT;
  }
}

int S3Exchange::OnSeek(void* self, curl_off_t offset, int origin) {
  // libcurl rewinds a body it must send again (a redirect, a retried
  // connection); only positions from the start are asked for.
  auto* ex = static_cast<S3Exchange*>(self);
  if (origin != SEEK_SET || offset < 0 || offset > ex->file_.length) return CURL_SEEKFUNC_CANTSEEK;
  // Positions count from the start of the range, not of the file; OnRead adds the range's offset.
  ex->sent_ = offset;
  return CURL_SEEKFUNC_OK;
}

// ---- lane ------------------------------------------------------------------

S3Lane::S3Lane() : multi_(curl_multi_init()) { curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kLaneConnections); }

S3Lane::~S3Lane() {
  easies_.clear();  // no easy handle is on the multi handle here: every user
                    // removes its own
  curl_multi_cleanup(multi_);
}

// Growing the vector moves only the owners, so handles given out earlier stay valid.
CURL* S3Lane::Easy(size_t i) {
  while (easies_.size() <= i) easies_.emplace_back(curl_easy_init());
  return easies_[i].get();
}

Result<int> S3Lane::Step(const std::function<void(CURL*, CURLcode)>& onDone) {
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (mc != CURLM_OK) return Fail(InternalError(curl_multi_strerror(mc)));
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode rc = m->data.result;  // read before the message goes with the removal
    // Removal comes before onDone so that the callback can set the same handle up again and add it
    // back, as SendMany does.
    curl_multi_remove_handle(multi_, easy);
    onDone(easy, rc);
  }
  return running;
}

// curl_multi_poll sleeps even when libcurl has no socket to watch yet, so Run does not spin.
void S3Lane::Wait() { curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); }

Status S3Lane::Run(const std::function<void(CURL*, CURLcode)>& onDone) {
  for (;;) {
    bool finished = false;
    auto running = Step([&](CURL* easy, CURLcode rc) {
      finished = true;
      onDone(easy, rc);
    });
    if (!running) return Fail(running.error());
    // The count predates onDone, so 0 alone does not mean the end: the last transfer may just have
    // been replaced. Only a step that finishes nothing and has nothing running ends the loop.
    if (*running == 0 && !finished) return {};
    // Straight on after a finish: onDone may have added transfers, which
    // the next step starts.
    if (!finished) Wait();
  }
}

// ---- client ----------------------------------------------------------------

S3Client::S3Client(S3ClientSettings settings) : settings_(std::move(settings)) {
  net::InitCurlOnce();
  if (settings_.region.empty()) settings_.region = "us-east-1";
  // Built after the region default is filled in, because the region is part of what gets signed.
  sigv4_ = "aws:amz:" + settings_.region + ":s3";
  if (settings_.endpoint.empty()) {
    origin_ = "https://" + settings_.bucket + ".s3." + settings_.region + ".amazonaws.com";
  } else {
    std::string endpoint = settings_.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
    // A configured endpoint carries the bucket in the path, whereas the AWS form above carries it
    // in the host name. Url relies on this difference.
    origin_ = endpoint + "/" + settings_.bucket;
  }
}

S3Client::~S3Client() = default;

S3Client::Lease::~Lease() {
  // A lease that was moved from holds no lane, so the lane goes back just once.
  if (lane_) client_->GiveBack(std::move(lane_));
}

S3Client::Lease S3Client::Borrow() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      // The lane handed back last is taken first, as its connections are the likeliest to be still
      // open.
      auto lane = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(lane));
    }
  }
  return Lease(this, std::make_unique<S3Lane>());
}

void S3Client::GiveBack(std::unique_ptr<S3Lane> lane) {
  // The lock is a local and `lane` a parameter, so the mutex is released before a surplus lane
  // closes its connections.
  MutexLock lock(mu_);
  if (idle_.size() < kIdleLanes) idle_.push_back(std::move(lane));
  // else it is closed, with its connections, when `lane` goes
}

std::string S3Client::Url(const S3Request& request) const {
  std::string url = origin_;
  // The key goes in as it stands, so the caller must pass one that is already fit for a URL.
  if (!request.key.empty()) url.append("/").append(request.key);
  else if (settings_.endpoint.empty()) url.append("/");
  if (!request.query.empty()) url.append("?").append(request.query);
  return url;
}

void S3Client::Prepare(CURL* easy, const S3Request& request, S3Exchange& exchange) const {
  // Handles are reused, and the reset clears every option of the last request; otherwise a HEAD's
  // NOBODY would carry over to the next GET. Open connections survive it. libcurl keeps pointers
  // to `exchange` and to the request's text, so both must stay in place until the transfer ends.
  curl_easy_reset(easy);
  exchange.reply_ = S3Reply{};
  exchange.headersDone_ = false;
  exchange.sent_ = 0;
  exchange.readError_.clear();
  exchange.errbuf_[0] = '\0';

  const std::string url = Url(request);
  curl_easy_setopt(easy, CURLOPT_URL,
                   url.c_str());  // libcurl copies option texts
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.errbuf_);
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Less than a byte a second for the whole limit counts as a stall.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.lowSpeedTime.count()));
  curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  curl_easy_setopt(easy, CURLOPT_USERNAME, settings_.accessKey.c_str());
  curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.secretKey.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &S3Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &S3Exchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);

  // libcurl 7.88 does not add the payload hash S3 requires; it signs the
  // one given here. No Content-Type goes out: S3 would keep it with the
  // object.
  const std::string payload =
      "x-amz-content-sha256: " + (request.payloadHash.empty() ? std::string(kEmptyPayloadHash) : request.payloadHash);
  curl_slist* list = curl_slist_append(nullptr, payload.c_str());
  // A name with nothing after the colon tells libcurl to leave out the header it would otherwise
  // add to a POST.
  list = curl_slist_append(list, "Content-Type:");
  if (!request.range.empty()) list = curl_slist_append(list, ("Range: " + request.range).c_str());
  // libcurl does not copy header lists, so the exchange owns this one for as long as the request
  // runs.
  exchange.headers_.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  const std::string_view method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    // Without a file the length is 0, and OnRead ends the body before it touches the descriptor of
    // -1.
    exchange.file_ = request.file.value_or(FileRange{});
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &S3Exchange::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &S3Exchange::OnSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &exchange);
    // A known length is sent as Content-Length; without it libcurl would fall back to a chunked
    // upload over HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(exchange.file_.length));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.text.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.text.c_str());
  } else if (method == "DELETE") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
}

Result<S3Reply> S3Client::Send(const S3Request& request) {
  Lease lane = Borrow();
  CURL* easy = lane->Easy(0);
  S3Exchange exchange;
  Prepare(easy, request, exchange);
  curl_multi_add_handle(lane->Multi(), easy);
  CURLcode result = CURLE_OK;
  auto run = lane->Run([&](CURL*, CURLcode rc) { result = rc; });
  if (!run) {
    // The handle must leave the multi handle before the lane returns to the pool, because ~S3Lane
    // and the next borrower count on finding none attached.
    curl_multi_remove_handle(lane->Multi(), easy);
    return Fail(run.error());
  }
  return exchange.Finish(result);
}

Status S3Client::SendMany(size_t count, size_t width, const std::function<S3Request(size_t)>& request,
                          const std::function<void(size_t, Result<S3Reply>)>& done,
                          const std::function<bool()>& keepGoing) {
  // One slot for each request in flight; its easy handle carries the slot.
  struct Slot {
    size_t handle = 0;  // which easy handle of the lane
    size_t index = 0;   // which request it runs
    S3Request request;  // kept while it runs: libcurl reads its POST body
    S3Exchange exchange;
  };
  Lease lane = Borrow();
  // Slots are held by pointer because libcurl keeps the addresses of the slot and its exchange,
  // which must not move as the vector grows.
  std::vector<std::unique_ptr<Slot>> slots;
  size_t next = 0;
  auto start = [&](Slot& slot) {
    // A slot refused here stays idle unless it is started again, which happens only after a
    // transfer of its own; requests already in flight run to their end.
    if (next >= count || (keepGoing && !keepGoing())) return;
    slot.index = next++;
    slot.request = request(slot.index);
    CURL* easy = lane->Easy(slot.handle);
    Prepare(easy, slot.request, slot.exchange);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &slot);
    curl_multi_add_handle(lane->Multi(), easy);
  };
  // With a count of 5 and a width of 2, requests 0 and 1 start here; if 1 finishes first, its slot
  // goes on with 2. So done() may be called out of order. A width of 0 works as 1.
  for (size_t i = 0; i < std::min(count, std::max<size_t>(width, 1)); ++i) {
    slots.push_back(std::make_unique<Slot>());
    slots.back()->handle = i;
    start(*slots.back());
  }
  auto ran = lane->Run([&](CURL* easy, CURLcode rc) {
    void* tag = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &tag);
    Slot& slot = *static_cast<Slot*>(tag);
    // The outcome is delivered before the slot is reused, since start() overwrites the index and
    // the exchange.
    done(slot.index, slot.exchange.Finish(rc));
    start(slot);
  });
  if (!ran) {
    for (const auto& slot : slots) curl_multi_remove_handle(lane->Multi(), lane->Easy(slot->handle));
  }
  return ran;
}

// ---- replies and texts
// ---------------------------------------------------------

std::string ErrorCode(const S3Reply& reply) { return XmlElementText(reply.body, "Code"); }

Error ReplyError(const S3Reply& reply) {
  std::string text = "status " + std::to_string(reply.status);
  if (!reply.reason.empty()) text.append(" ").append(reply.reason);
  std::string code = ErrorCode(reply);
  std::string message = XmlElementText(reply.body, "Message");
  if (!code.empty()) text.append(": ").append(code);
  if (!message.empty()) text.append(": ").append(message);
  // The status alone picks the kind, because a HEAD reply has no document to take a code from.
  return reply.status == 404 ? NotFoundError(std::move(text)) : InternalError(std::move(text));
}

std::string XmlElementText(std::string_view xml, std::string_view tag) {
  std::string open = "<", close = "</";
  // The closing bracket is part of the search, so "Key" does not match "<KeyCount>". An element
  // with attributes is not found either.
  open.append(tag).append(">");
  close.append(tag).append(">");
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = xml.find(close, start);
  // A body cut off at its size bound can lack the closing tag; that reads as absent, not as a
  // partial text.
  if (end == std::string_view::npos) return {};
  return XmlUnescape(xml.substr(start, end - start));
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string UriEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex. "/" is 0x2F: the high half
  // 2 and the low half 15 make "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace fernlow::storage
