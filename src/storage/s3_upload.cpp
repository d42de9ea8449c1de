#include "storage/s3_upload.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/hex.h"

namespace fernlow::storage {

namespace {

constexpr int64_t kMaxParts = 10'000;
constexpr int64_t kMiB = int64_t{1} << 20;

// A reply that must be a success, as a status.
Status Expect2xx(const Result<S3Reply>& reply) {
  if (!reply) return Fail(reply.error());
  if (!IsSuccess(*reply)) return Fail(ReplyError(*reply));
  return {};
}

Status PutWhole(S3Client& client, const std::string& key, FileRange content, std::string_view sha256Hex) {
  return Expect2xx(client.Send({.method = "PUT", .key = key, .payloadHash = std::string(sha256Hex), .file = content}));
}

int64_t PartSizeFor(int64_t size, int64_t wanted) {
  int64_t part = std::max<int64_t>(wanted, 1);
  if ((size + part - 1) / part > kMaxParts) {
    part = (size + kMaxParts - 1) / kMaxParts;
    part = (part + kMiB - 1) / kMiB * kMiB;
  }
  return part;
}

// One multipart upload, from its creation to its completion or abortion.
class MultipartUpload {
 public:
  MultipartUpload(S3Client& client, const std::string& key, FileRange content, const UploadPlan& plan)
      : client_(client),
        key_(key),
        content_(content),
        partSize_(PartSizeFor(content.length, plan.partSize)),
        inFlight_(std::max(plan.partsInFlight, 1)) {}

  Status Run() {
    if (auto st = Create(); !st) return st;
    Status sent = SendParts();
    if (sent) sent = Complete();
    // Until it is aborted the store keeps (and bills) the parts it has.
    // The abort's own failure changes nothing for the caller.
    if (!sent) (void)client_.Send({.method = "DELETE", .key = key_, .query = UploadQuery()});
    return sent;
  }

 private:
  std::string UploadQuery() const { return "uploadId=" + UriEncode(uploadId_); }

  Status Create() {
    auto reply = client_.Send({.method = "POST", .key = key_, .query = "uploads="});
    if (!reply) return Fail(reply.error());
    if (!IsSuccess(*reply)) return Fail(ReplyError(*reply));
    uploadId_ = XmlElementText(reply->body, "UploadId");
    if (uploadId_.empty()) return Fail(InternalError("create multipart upload: the reply names no upload"));
    return {};
  }

  // Sends every part, at most inFlight_ at a time on one lane; the first
  // failure stops new parts from starting.
  Status SendParts() {
    const int64_t count = std::max<int64_t>((content_.length + partSize_ - 1) / partSize_, 1);
    etags_.assign(static_cast<size_t>(count), std::string());
    std::optional<Error> failure;
    auto part = [&](size_t i) {
      const int64_t offset = static_cast<int64_t>(i) * partSize_;
      // Names sorted, as the signature wants them: partNumber < uploadId.
      return S3Request{
          .method = "PUT",
          .key = key_,
          .query = "partNumber=" + std::to_string(i + 1) + "&" + UploadQuery(),
          .payloadHash = "UNSIGNED-PAYLOAD",
          .file = FileRange{content_.fd, content_.offset + offset, std::min(partSize_, content_.length - offset)}};
    };
    auto sent = client_.SendMany(
        static_cast<size_t>(count), static_cast<size_t>(inFlight_), part,
        [&](size_t i, Result<S3Reply> reply) {
          Status done = Expect2xx(reply);
          if (done && reply->etag.empty()) done = Fail(InternalError("the reply has no ETag"));
          if (done) etags_[i] = reply->etag;
          else if (!failure) failure = WrapError("upload part " + std::to_string(i + 1), done.error());
        },
        [&] { return !failure; });
    if (!sent) return sent;
    if (failure) return Fail(*failure);
    return {};
  }

  Status Complete() {
    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags_.size(); ++i) {
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XmlEscape(etags_[i]) +
             "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    auto reply = client_.Send(
        {.method = "POST", .key = key_, .query = UploadQuery(), .payloadHash = Sha256Hex(xml), .text = xml});
    if (!reply) return Fail(reply.error());
    // The store may answer 200 and report a failure in the document,
    // having kept the connection busy while it assembled the parts.
    if (!IsSuccess(*reply) || !ErrorCode(*reply).empty()) return Fail(ReplyError(*reply));
    return {};
  }

  S3Client& client_;
  const std::string& key_;
  FileRange content_;
  int64_t partSize_;
  int inFlight_;
  std::string uploadId_;
  std::vector<std::string> etags_;
};

}  // namespace

Status UploadFile(S3Client& client, const std::string& key, FileRange content, std::string_view sha256Hex,
                  const UploadPlan& plan) {
  if (content.length <= plan.multipartThreshold) return PutWhole(client, key, content, sha256Hex);
  return MultipartUpload(client, key, content, plan).Run();
}

}  // namespace fernlow::storage
