/*
 * Keeps blobs in an S3 bucket under keys built from their SHA-256, and answers lookups, listings,
 * reads and deletes by requests through the shared client_. Text that is not a hash is settled
 * without a request. Both ways of storing end in Upload, which needs the hash and size beforehand:
 * Put spools its stream to a local file to learn them, while PutStaged takes them from its caller.
 * NewS3Store prepares the spool directory before the store exists.
 */
#include "storage/s3_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/scratch_buffer.h"
#include "storage/s3_download.h"
#include "storage/s3_listing.h"

namespace fernlow::storage {

namespace {

// What Get and Delete give for a text that is not a content hash: the kind
// of an absent blob, without a request ever being made for it.
Error NotAHash() { return NotFoundError("not a content hash"); }

// Rounds up, so the limit is not shorter than the one configured, and gives at least one second:
// 1500 ms becomes 2 s, and 0 ms becomes 1 s.
std::chrono::seconds WholeSeconds(std::chrono::milliseconds d) {
  return std::max(std::chrono::ceil<std::chrono::seconds>(d), std::chrono::seconds(1));
}

// A HEAD reply as the answer of Exists.
Result<bool> AnswerExists(Result<S3Reply> reply) {
  constexpr std::string_view context = "check object existence";
  if (!reply) return Fail(WrapError(context, reply.error()));
  if (IsSuccess(*reply)) return true;
  const std::string code = ErrorCode(*reply);
  // Just these replies mean absent. Another refusal, such as a 403, stays an error, so that a blob
  // is not taken for missing when the store did not say so.
  if (reply->status == 404 || code == "NotFound" || code == "NoSuchKey") return false;
  return Fail(WrapError(context, ReplyError(*reply)));
}

}  // namespace

S3Store::S3Store(const S3StoreOptions& options, std::string spoolDir)
    : client_(S3ClientSettings{.endpoint = options.endpoint,
                               .region = options.region,
                               .bucket = options.bucket,
                               .accessKey = options.accessKey,
                               .secretKey = options.secretKey,
                               .lowSpeedTime = WholeSeconds(options.lowSpeedTimeout)}),
      plan_(options.upload),
      headsInFlight_(std::max(options.headsInFlight, 1)),
      listPageKeys_(std::clamp(options.listPageKeys, 1, 1000)),
      spoolDir_(std::move(spoolDir)) {}

// Puts the first two characters in front as a directory: "ab12..." becomes "ab/ab12...". ListBlobs
// undoes this by dropping three characters, so the two must change together.
std::string S3Store::Key(std::string_view hash) const {
  std::string key;
  key.reserve(hash.size() + 3);
  key.append(hash.substr(0, 2)).append("/").append(hash);
  return key;
}

Result<bool> S3Store::Exists(std::string_view hash) {
  if (!IsSha256Hex(hash)) return false;
  return AnswerExists(client_.Send({.method = "HEAD", .key = Key(hash)}));
}

// Answers stand in the order of `hashes`, duplicates included. Texts that are not hashes keep the
// initial false. With a bad text followed by two hashes, `asked` is {1, 2}, and the reply to
// request 0 goes to answers[1].
std::vector<Result<bool>> S3Store::ExistsMany(std::span<const std::string> hashes) {
  std::vector<Result<bool>> answers(hashes.size(), false);
  std::vector<size_t> asked;  // indices of the hashes that need a request, in order
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (IsSha256Hex(hashes[i])) asked.push_back(i);
  }
  // Marks the requests that got an answer. The callback sets these bits without a lock, and
  // neighbouring bits share storage, so it relies on not being run concurrently.
  std::vector<bool> answered(asked.size(), false);
  auto sent = client_.SendMany(
      asked.size(), static_cast<size_t>(headsInFlight_),
      [&](size_t i) { return S3Request{.method = "HEAD", .key = Key(hashes[asked[i]])}; },
      [&](size_t i, Result<S3Reply> reply) {
        answers[asked[i]] = AnswerExists(std::move(reply));
        answered[i] = true;
      });
  // Without this, a hash whose request got no answer would keep its initial false and pass for
  // absent. Answers that did arrive are kept.
  if (!sent) {
    for (size_t i = 0; i < asked.size(); ++i) {
      if (!answered[i]) answers[asked[i]] = Fail(WrapError("check object existence", sent.error()));
    }
  }
  return answers;
}

Status S3Store::ListBlobs(const BlobVisitor& visit) {
  using std::chrono::system_clock;
  std::string token;
  do {
    auto page = ListObjectsPage(client_, token, listPageKeys_);
    const system_clock::time_point received = system_clock::now();
    if (!page) return Fail(WrapError("list objects", page.error()));
    // The Date is cut down to its second and was stamped before the reply
    // arrived, so this offset is never larger than the true one, and the
    // times below never earlier than the true ones.
    const system_clock::duration storeAhead = page->storeTime - received;
    // For example, a Date of 12:00:00 received at 12:00:05 gives storeAhead = -5 s, and a
    // LastModified of 11:00:00 becomes 11:00:06 on the local clock.
    for (const S3ListedObject& object : page->objects) {
      const std::string_view key = object.key;
      const std::string_view hash = key.size() > 3 ? key.substr(3) : std::string_view();
      // Keys that Key() could not have made are passed over, so other objects may share the
      // bucket. The size test comes first because key[2] needs three characters.
      if (key.size() < 3 || key[2] != '/' || !IsSha256Hex(hash) || !hash.starts_with(key.substr(0, 2))) continue;
      // LastModified keeps whole seconds: the write may have come up to a
      // second after it. One that cannot be read is never old.
      const system_clock::time_point modified = object.lastModified
                                                    ? *object.lastModified + std::chrono::seconds(1) - storeAhead
                                                    : system_clock::time_point::max();
      // A visitor that returns false ends the walk early, which counts as success.
      if (!visit(StoredBlob{std::string(hash), modified})) return {};
    }
    token = std::move(page->nextToken);
  } while (!token.empty());
  return {};
}

// Open waits for the reply's head, so an absent blob fails here and not at the first Read. The
// stream holds a lane of client_ until it is destroyed.
Result<std::unique_ptr<ByteSource>> S3Store::Get(std::string_view hash) {
  const std::string context = "get object " + std::string(hash);
  if (!IsSha256Hex(hash)) return Fail(WrapError(context, NotAHash()));
  auto download = S3Download::Open(client_, Key(hash));
  if (!download) return Fail(WrapError(context, download.error()));
  return std::unique_ptr<ByteSource>(std::move(*download));
}

Result<uint64_t> S3Store::Size(std::string_view hash) {
  const std::string context = "head object " + std::string(hash);
  if (!IsSha256Hex(hash)) return Fail(WrapError(context, NotAHash()));
  auto reply = client_.Send({.method = "HEAD", .key = Key(hash)});
  if (!reply) return Fail(WrapError(context, reply.error()));
  if (!IsSuccess(*reply)) return Fail(WrapError(context, ReplyError(*reply)));
  // A missing length is an error, since a size of 0 would pass for an empty blob.
  if (!reply->contentLength) return Fail(InternalError(context + ": the reply has no Content-Length"));
  return *reply->contentLength;
}

// The last byte asked for is offset + length - 1: offset 10 and length 5 ask for bytes 10 to 14.
// `length` must therefore be at least 1.
Result<std::unique_ptr<ByteSource>> S3Store::GetRange(std::string_view hash, uint64_t offset, uint64_t length) {
  const std::string context = "get object " + std::string(hash);
  if (!IsSha256Hex(hash)) return Fail(WrapError(context, NotAHash()));
  auto download = S3Download::Open(client_, Key(hash), S3Download::Range{offset, length});
  if (!download) return Fail(WrapError(context, download.error()));
  return std::unique_ptr<ByteSource>(std::move(*download));
}

Status S3Store::Delete(std::string_view hash) {
  if (!IsSha256Hex(hash)) return Fail(NotAHash());
  auto reply = client_.Send({.method = "DELETE", .key = Key(hash)});
  if (!reply) return Fail(reply.error());
  if (!IsSuccess(*reply)) return Fail(ReplyError(*reply));
  return {};
}

// `hash` must be the digest of the first `size` bytes of `fd`; it is not computed again here. The
// descriptor stays the caller's and must be open until this returns.
Result<PutResult> S3Store::Upload(int fd, const std::string& hash, int64_t size) {
  // Present already: nothing to send. A check that fails is no answer, and
  // the upload goes ahead.
  if (auto present = Exists(hash); present && *present) return PutResult{hash, size};
  // The range names offset 0 explicitly, because Put leaves the file position at the end of what
  // it wrote.
  if (auto sent = UploadFile(client_, Key(hash), FileRange{fd, 0, size}, hash, plan_); !sent) {
    return Fail(WrapError("put object", sent.error()));
  }
  return PutResult{hash, size};
}

// The key depends on the content, so nothing can be sent until the last byte is hashed. The stream
// goes to disk in pieces, which keeps memory bounded for a blob of any length.
Result<PutResult> S3Store::Put(ByteSource& stream) {
  std::string name = spoolDir_ + "/put-XXXXXX";
  // mkostemp writes the chosen name over the X's, so `name` is the real path from here on.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // exclusive, mode 0600
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    return Fail(WrapError("create temp file", OsError("open", spoolDir_ + "/put-*", err)));
  }
  TempFile spool(fd, std::move(name));  // removed on every way out

  Sha256 digest;
  int64_t size = 0;
  ScratchBuffer buffer;
  for (;;) {
    auto n = stream.Read(buffer.Data(), buffer.Size());
    if (!n) return Fail(WrapError("read data", n.error()));
    if (*n == 0) break;
    std::string_view piece(buffer.Data(), *n);
    digest.Update(piece);
    if (auto st = WriteAll(spool.Descriptor(), piece, spool.Path()); !st)
      return Fail(WrapError("read data", st.error()));
    size += static_cast<int64_t>(*n);
  }
  return Upload(spool.Descriptor(), digest.FinishHex(), size);
}

// Uploads the staged file directly, without a spool copy. A file that does not fit its description
// is left to the base class.
Result<PutResult> S3Store::PutStaged(const StagedFile& file) {
  if (!IsSha256Hex(file.hash)) return StorageBackend::PutStaged(file);
  Fd staged(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (staged.Get() < 0) return Fail(OsError("open", file.path, errno));
  struct stat st{};
  // The check is made on the open descriptor, so it concerns the same file that is uploaded even
  // if the path is replaced meanwhile.
  if (::fstat(staged.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size) {
    return StorageBackend::PutStaged(file);
  }
  return Upload(staged.Get(), file.hash, file.size);
}

// With no key given, the HEAD concerns the bucket itself.
Status S3Store::CheckBucket() {
  const std::string context = "head bucket " + client_.Bucket();
  auto reply = client_.Send({.method = "HEAD"});
  if (!reply) return Fail(WrapError(context, reply.error()));
  if (!IsSuccess(*reply)) return Fail(WrapError(context, ReplyError(*reply)));
  return {};
}

// Clears the spool directory, so a localPath must not be shared with another store that is still
// in use.
Result<std::unique_ptr<S3Store>> NewS3Store(const S3StoreOptions& options) {
  if (options.bucket.empty()) return Fail(InvalidError("load AWS config: no bucket is configured"));
  std::string base = options.localPath;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string spool = base.empty() ? "s3-spool" : base + "/s3-spool";
  // Only Put writes here and it removes its file before it returns, so
  // whatever is found now was left by a process that died mid-Put.
  std::error_code ec;
  // Taking `ec` keeps a failed removal from throwing; the result is not looked at, and leftovers
  // do not stop the store from opening.
  std::filesystem::remove_all(spool, ec);
  if (auto made = MkdirAll(spool, 0755); !made) return Fail(WrapError("create storage directory", made.error()));
  return std::make_unique<S3Store>(options, std::move(spool));
}

}  // namespace fernlow::storage
