#include "storage/s3_download.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace fernlow::storage {

namespace {

// libcurl's receive buffer: the largest piece it hands over at once.
constexpr long kReceiveBufferBytes = 256 * 1024;

// The first position of a Content-Range "bytes <first>-<last>/<size>"
// whose last position is at least `last`; nothing for any other value.
std::optional<uint64_t> FirstCovering(std::string_view value, uint64_t last) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  uint64_t first = 0, end = 0;
  auto [dash, e1] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (e1 != std::errc() || dash == value.data() + value.size() || *dash != '-') return std::nullopt;
  auto [slash, e2] = std::from_chars(dash + 1, value.data() + value.size(), end);
  if (e2 != std::errc() || slash == value.data() + value.size() || *slash != '/' || end < first || end < last)
    return std::nullopt;
  return first;
}

}  // namespace

S3Download::S3Download(S3Client& client, std::string key, long expected)
    : key_(std::move(key)), expected_(expected), lane_(client.Borrow()), easy_(lane_->Easy(0)), ring_(kBufferBytes) {}

S3Download::~S3Download() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  changed_.NotifyAll();               // a helper waiting for room gives up
  curl_multi_wakeup(lane_->Multi());  // a helper waiting for the network looks up
  if (helper_.joinable()) helper_.join();
}

Result<std::unique_ptr<S3Download>> S3Download::Open(S3Client& client, std::string key, std::optional<Range> range) {
  std::unique_ptr<S3Download> d(new S3Download(client, std::move(key), range ? 206 : 200));
  S3Request request{.method = "GET", .key = d->key_};
  if (range) {
    request.range = "bytes=" + std::to_string(range->offset) + "-" + std::to_string(range->offset + range->length - 1);
  }
  client.Prepare(d->easy_, request, d->exchange_);
  curl_easy_setopt(d->easy_, CURLOPT_WRITEFUNCTION, &S3Download::OnBody);
  curl_easy_setopt(d->easy_, CURLOPT_WRITEDATA, d.get());
  curl_easy_setopt(d->easy_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_multi_add_handle(d->lane_->Multi(), d->easy_);
  d->helper_ = std::thread([p = d.get()] { p->Fetch(); });

  MutexLock lock(d->mu_);
  while (!d->headed_) d->changed_.Wait(d->mu_);
  if (d->status_ != d->expected_) {
    // A transport failure, or an error document: small, and read whole.
    // (A whole object where a range was asked for is not read at all.)
    if (range && d->status_ == 200) {
      return Fail(InternalError("get object " + d->key_ + ": the object store ignored the range " + request.range));
    }
    while (!d->finished_) d->changed_.Wait(d->mu_);
    if (!d->outcome_) return Fail(d->outcome_.error());
    return Fail(ReplyError(*d->outcome_));
  }
  if (range) {
    // The part sent must begin where the range does; one that goes on past
    // its end (as some stores send for "bytes=0-0") is read only that far.
    const std::string sent = d->part_;
    if (FirstCovering(sent, range->offset + range->length - 1) != range->offset) {
      return Fail(InternalError("get object " + d->key_ + ": the object store sent the part \"" + sent +
                                "\" for the range " + request.range));
    }
    d->want_ = range->length;
  }
  lock.Unlock();
  return d;
}

void S3Download::Fetch() {
  bool ended = false;
  for (;;) {
    Result<S3Reply> outcome;
    auto running = lane_->Step([&](CURL*, CURLcode rc) {
      ended = true;
      outcome = exchange_.Finish(rc);
    });
    if (!running) {
      ended = true;
      outcome = Fail(running.error());
    }
    bool stop = false;
    {
      MutexLock lock(mu_);
      if (!headed_ && (exchange_.HeadersDone() || ended)) {
        // A transfer that ended has handed its reply over to the outcome.
        const S3Reply& reply = ended && outcome ? *outcome : exchange_.Reply();
        headed_ = true;
        status_ = ended && !outcome ? 0 : reply.status;
        length_ = reply.contentLength;
        part_ = reply.contentRange;
      }
      if (ended) {
        finished_ = true;
        outcome_ = std::move(outcome);
      }
      stop = ended || closing_;
    }
    changed_.NotifyAll();
    if (stop) break;
    lane_->Wait();
  }
  // Closed before the end: the transfer is dropped with its connection,
  // which can serve nobody else half-read.
  if (!ended) curl_multi_remove_handle(lane_->Multi(), easy_);
}

size_t S3Download::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* d = static_cast<S3Download*>(self);
  const size_t n = size * count;
  if (d->exchange_.Status() != d->expected_) {
    d->exchange_.KeepBody(data, n);
    return n;
  }
  size_t copied = 0;
  MutexLock lock(d->mu_);
  // The head is complete once the body flows. Say so now, not when this
  // step of the transfer returns: a body that fills the buffer within the
  // same step would wait for room that only a reader can make, while Open
  // still waited for the head before handing the reader over.
  if (!d->headed_) {
    d->headed_ = true;
    d->status_ = d->expected_;
    d->length_ = d->exchange_.Reply().contentLength;
    d->part_ = d->exchange_.Reply().contentRange;
    d->changed_.NotifyAll();
  }
  while (copied < n) {
    while (!d->closing_ && d->held_ >= d->ring_.size()) d->changed_.Wait(d->mu_);
    if (d->closing_) return 0;  // fails the transfer
    const size_t cap = d->ring_.size();
    const size_t end = (d->start_ + d->held_) % cap;
    const size_t piece = std::min({n - copied, cap - d->held_, cap - end});
    std::memcpy(d->ring_.data() + end, data + copied, piece);
    d->held_ += piece;
    d->received_ += piece;
    copied += piece;
    d->changed_.NotifyAll();
  }
  return n;
}

bool S3Download::Ready(size_t size) const {
  return held_ >= std::min(size, ring_.size() / 2) || (finished_ && held_ > 0);
}

size_t S3Download::Take(char* buffer, size_t size) {
  size_t taken = 0;
  while (taken < size && held_ > 0) {
    const size_t piece = std::min({size - taken, held_, ring_.size() - start_});
    std::memcpy(buffer + taken, ring_.data() + start_, piece);
    start_ = (start_ + piece) % ring_.size();
    held_ -= piece;
    taken += piece;
  }
  delivered_ += taken;
  return taken;
}

Result<size_t> S3Download::End() const {
  const std::string context = "read object " + key_;
  if (!outcome_) return Fail(WrapError(context, outcome_.error()));
  if (want_ && delivered_ < *want_) {
    return Fail(InternalError(context + ": the part ended after " + std::to_string(delivered_) + " of " +
                              std::to_string(*want_) + " bytes"));
  }
  if (length_ && received_ != *length_) {
    return Fail(InternalError(context + ": the object ended after " + std::to_string(received_) + " of " +
                              std::to_string(*length_) + " bytes"));
  }
  return size_t{0};
}

size_t S3Download::Allowed(size_t size) const {
  return want_ ? static_cast<size_t>(std::min<uint64_t>(size, *want_ - delivered_)) : size;
}

std::optional<Result<size_t>> S3Download::ReadIfReady(char* buffer, size_t size) {
  if (size == 0) return std::nullopt;
  MutexLock lock(mu_);
  size = Allowed(size);
  if (size == 0) return size_t{0};  // the whole range is read
  if (Ready(size)) {
    const size_t n = Take(buffer, size);
    lock.Unlock();
    changed_.NotifyAll();
    return n;
  }
  if (finished_) return End();
  return std::nullopt;
}

Result<size_t> S3Download::Read(char* buffer, size_t size) {
  if (size == 0) return size_t{0};
  MutexLock lock(mu_);
  size = Allowed(size);
  if (size == 0) return size_t{0};  // the whole range is read
  while (!Ready(size) && !finished_) changed_.Wait(mu_);
  if (held_ == 0) return End();
  const size_t n = Take(buffer, size);
  lock.Unlock();
  changed_.NotifyAll();  // room for the helper
  return n;
}

}  // namespace fernlow::storage
