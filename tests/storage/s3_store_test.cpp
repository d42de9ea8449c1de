// What only the S3 store has: its key layout in the bucket, its failures
// (refused credentials, an endpoint that is not there or stops answering, an
// object store that breaks during an upload or a download), and its bounded
// memory. Every test talks to a real s3rver.
#include "storage/s3_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "storage/store_kinds.h"

namespace fernlow::storage {
namespace {

using fernlow::testing::RandomBytes;
using fernlow::testing::S3rver;
using fernlow::testing::TempDir;

// A loopback socket bound to a free port: listening, it accepts connections
// and never answers; not listening, its port refuses them.
class LoopbackPeer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back.
  explicit LoopbackPeer(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls run in order and stop at the first failure; listen is reached only for a listening
    // peer. Its kernel queue completes connections without an accept, so a client connects and
    // then waits for an answer.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (listening && ::listen(fd_, 64) != 0)) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and construction goes on.
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  // The socket stays open for the life of the object, which keeps the port from being handed to
  // another process while a test relies on it.
  ~LoopbackPeer() { ::close(fd_); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// `size` bytes made on the fly (never held whole), with their hash.
class GeneratedSource : public ByteSource {
 public:
  explicit GeneratedSource(uint64_t size) : left_(size) {}
  // Fills the buffer in words of 8 bytes, so the usable size is rounded down to a multiple of 8: a
  // buffer of 13 bytes gets 8. The buffer must hold at least 8 bytes, as a smaller one gives 0,
  // which readers take as the end. When fewer bytes are left than the rounded size, the last word
  // may be written past n but still ends within that size.
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size & ~size_t{7}));
    for (size_t i = 0; i < n; i += 8) {
      state_ += 0x9E3779B97F4A7C15ull;  // splitmix64
      uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(buffer + i, &z, 8);
    }
    // The digest takes in the n bytes handed out and nothing that the last word wrote beyond them.
    digest_.Update(std::string_view(buffer, n));
    left_ -= n;
    return n;
  }
  // Finishes the digest, so it is called once, after the reader has drained the source.
  std::string Hash() { return digest_.FinishHex(); }

 private:
  uint64_t left_;
  // The fixed seed makes the content the same on each run.
  uint64_t state_ = 42;
  Sha256 digest_;
};

// The process's peak resident memory in KiB since the last ResetPeakMemory.
int64_t PeakMemoryKiB() {
  // VmHWM is the kernel's high-water mark of resident memory. Its label is 6 characters long;
  // stoll skips the blanks after it and stops before the unit. Without such a line the result is
  // -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}
// Writing 5 to clear_refs makes Linux lower the high-water mark to the present resident size;
// otherwise a peak left by an earlier test would hide a new one.
bool ResetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Replaces only the endpoint, so a store aimed at a LoopbackPeer differs from a working one in
// nothing else until a test changes more.
S3StoreOptions OptionsFor(const std::string& endpoint, const std::string& bucket, const std::string& localPath) {
  S3StoreOptions o = S3Kind::Options(bucket, localPath);
  o.endpoint = endpoint;
  return o;
}

// For tests that need a store that opens; one that examines the error of opening calls NewS3Store
// itself.
std::unique_ptr<S3Store> MakeStore(const S3StoreOptions& options) { return Made(NewS3Store(options)); }

// The tests share the server behind S3Kind and keep apart by taking a new bucket each; those that
// break or kill a server start an S3rver of their own. Local files go under dir_.
class S3StoreTest : public ::testing::Test {
 protected:
  S3rver& Server() { return S3Kind::Server(); }
  // Lies under "storage", the local path that the tests here give their stores; with another path
  // Spooled() would look in the wrong place and find nothing.
  std::string SpoolDir() const { return dir_.File("storage/s3-spool"); }
  std::set<std::string> Spooled() const { return fernlow::testing::ListFilesRecursive(SpoolDir()); }

  TempDir dir_;
};

TEST_F(S3StoreTest, KeysAreTheHashUnderItsFirstTwoCharactersAtTheBucketRoot) {
  const std::string bucket = S3Kind::NewBucket();
  auto store = MakeStore(OptionsFor(Server().Endpoint(), bucket, dir_.File("storage")));
  ASSERT_TRUE(store);
  const std::vector<std::string> contents = {"one", "two", RandomBytes(6 << 20, 1)};  // the last in parts
  std::set<std::string> want;
  for (const auto& data : contents) {
    StringByteSource src(data);
    auto r = store->Put(src);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string key = r->hash.substr(0, 2) + "/" + r->hash;
    want.insert(key);
    // Comparing inside EXPECT_TRUE keeps megabytes of random bytes out of a failure message.
    EXPECT_TRUE(Server().GetObject(bucket, key) == data) << key;
  }
  // The whole bucket is compared, so a leftover object under any other key, such as a temporary
  // one, fails the test too.
  EXPECT_EQ(Server().ListKeys(bucket), want);
}

TEST_F(S3StoreTest, ReachesTheBucketThroughItsEndpointWithAnyTrailingSlash) {
  const std::string bucket = S3Kind::NewBucket();
  for (const std::string& endpoint : {Server().Endpoint(), Server().Endpoint() + "/"}) {
    SCOPED_TRACE(endpoint);
    auto store = MakeStore(OptionsFor(endpoint, bucket, dir_.File("storage")));
    ASSERT_TRUE(store);
    auto reached = store->CheckBucket();
    EXPECT_TRUE(reached.has_value()) << reached.error().message;
  }
  // Opening a store does not show that its bucket exists; it is CheckBucket that reports the 404.
  auto store = MakeStore(OptionsFor(Server().Endpoint(), "no-such-bucket", dir_.File("storage")));
  auto reached = store->CheckBucket();
  ASSERT_FALSE(reached.has_value());
  EXPECT_TRUE(reached.error().message.starts_with("head bucket no-such-bucket: status 404")) << reached.error().message;
}

// Each operation fails with its own text, whatever broke underneath; the
// secret key appears in none of them, and no Put leaves a spool file.
TEST_F(S3StoreTest, FailuresCarryTheTextOfTheirOperation) {
  // Both peers must outlive the loop below: one gives a refused connection, the other a connection
  // without an answer.
  LoopbackPeer closed(false), silent(true);
  const std::string bucket = S3Kind::NewBucket();
  const std::string secret = "do-not-print-this-secret";
  S3StoreOptions refused = OptionsFor(Server().Endpoint(), bucket, dir_.File("storage"));
  refused.accessKey = "NOT-A-KNOWN-KEY";
  refused.secretKey = secret;
  S3StoreOptions unreachable = OptionsFor(closed.Endpoint(), bucket, dir_.File("storage"));
  unreachable.secretKey = secret;
  S3StoreOptions stalled = OptionsFor(silent.Endpoint(), bucket, dir_.File("storage"));
  stalled.secretKey = secret;
  // Keeps the calls to the silent peer short, since each of them has to run into this limit before
  // it fails.
  stalled.lowSpeedTimeout = std::chrono::milliseconds(1);  // rounded up to a second

  // A well-formed hash is needed here, because other texts are answered without a request and
  // would not reach the broken endpoint.
  const std::string hash = Sha256Hex("content");
  const std::map<std::string, S3StoreOptions> cases = {
      {"refused credentials", refused}, {"closed port", unreachable}, {"store that never answers", stalled}};
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    auto store = MakeStore(options);
    ASSERT_TRUE(store);
    std::vector<Error> errors;
    auto exists = store->Exists(hash);
    ASSERT_FALSE(exists.has_value());
    EXPECT_TRUE(exists.error().message.starts_with("check object existence: ")) << exists.error().message;
    errors.push_back(exists.error());
    StringByteSource src("content");
    auto put = store->Put(src);
    ASSERT_FALSE(put.has_value());
    EXPECT_TRUE(put.error().message.starts_with("put object: ")) << put.error().message;
    errors.push_back(put.error());
    auto got = store->Get(hash);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("get object " + hash + ": ")) << got.error().message;
    errors.push_back(got.error());
    // A ranged read fails with the same text as a whole one.
    auto part = store->GetRange(hash, 1, 2);
    ASSERT_FALSE(part.has_value());
    EXPECT_TRUE(part.error().message.starts_with("get object " + hash + ": ")) << part.error().message;
    errors.push_back(part.error());
    auto size = store->Size(hash);
    ASSERT_FALSE(size.has_value());
    EXPECT_TRUE(size.error().message.starts_with("head object " + hash + ": ")) << size.error().message;
    errors.push_back(size.error());
    auto reached = store->CheckBucket();
    ASSERT_FALSE(reached.has_value());
    EXPECT_TRUE(reached.error().message.starts_with("head bucket " + bucket + ": ")) << reached.error().message;
    errors.push_back(reached.error());
    // The batch has no error of its own: each hash gets its own answer, and here each answer must
    // be a failure, not a "does not exist".
    for (const auto& answer : store->ExistsMany(std::vector<std::string>{hash, Sha256Hex("other")})) {
      ASSERT_FALSE(answer.has_value());
      errors.push_back(answer.error());
    }
    // Internal, not NotFound: a caller must be able to tell a store that cannot be asked from a
    // blob that is absent.
    for (const Error& e : errors) {
      EXPECT_EQ(e.kind, ErrorKind::Internal) << e.message;
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    }
    EXPECT_EQ(Spooled(), std::set<std::string>{});
  }
  // Refused credentials: the store's own words come through.
  auto store = MakeStore(refused);
  // The existence check is compared whole, so nothing may follow the status; the failed Get below
  // also carries S3's error code.
  auto exists = store->Exists(hash);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message, "check object existence: status 403 Forbidden");
  auto got = store->Get(hash);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("get object " + hash + ": status 403 Forbidden: InvalidAccessKeyId: "))
      << got.error().message;
}

// Texts that are no content hash are answered without a request: the
// store's endpoint refuses every connection, as the first check shows.
TEST_F(S3StoreTest, TextsThatAreNoHashMakeNoRequest) {
  LoopbackPeer closed(false);
  auto store = MakeStore(OptionsFor(closed.Endpoint(), "bucket", dir_.File("storage")));
  ASSERT_TRUE(store);
  // A well-formed hash does go to the network and fails, which proves that the answers below
  // cannot have come from there.
  ASSERT_FALSE(store->Exists(Sha256Hex("x")).has_value());
  // The last text has the length of a hash, 64 characters, but Z is no hex digit, so checking the
  // length alone would let it through.
  for (const std::string& text :
       std::vector<std::string>{"", "abc", "../../etc/passwd", "ZZ" + Sha256Hex("x").substr(2)}) {
    SCOPED_TRACE(text);
    // Exists can answer truthfully with false, while Get and Delete have nothing to act on and
    // report NotFound.
    auto exists = store->Exists(text);
    ASSERT_TRUE(exists.has_value()) << exists.error().message;
    EXPECT_FALSE(*exists);
    auto got = store->Get(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().IsNotFound()) << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("get object " + text + ": ")) << got.error().message;
    auto deleted = store->Delete(text);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().IsNotFound());
  }
}

// Delete treats a well-formed hash that is absent as done, as S3 itself does, unlike a text that
// is no hash, for which it reports NotFound.
TEST_F(S3StoreTest, AbsentObjectIsNotFoundAndDeletingItSucceeds) {
  auto store = MakeStore(OptionsFor(Server().Endpoint(), S3Kind::NewBucket(), dir_.File("storage")));
  const std::string hash = Sha256Hex("absent");
  auto got = store->Get(hash);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotFound());
  EXPECT_TRUE(got.error().message.starts_with("get object " + hash + ": status 404 Not Found: NoSuchKey: "))
      << got.error().message;
  EXPECT_TRUE(store->Delete(hash).has_value());
}

// An object store that breaks while it takes an upload: s3rver cannot
// write an object whose file name is taken by a directory, and falls over.
// The checks before each upload fail too (500), which must not stop it.
TEST_F(S3StoreTest, UploadThatFailsLeavesNoObjectAndNoSpoolFile) {
  // The two sizes take the two upload paths, which have to clean up after themselves separately.
  const struct {
    const char* name;
    size_t size;
  } cases[] = {{"one PUT", 1000}, {"multipart", (6 << 20) + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, since the upload brings it down.
    S3rver server;
    const std::string data = RandomBytes(c.size, 9);
    const std::string hash = Sha256Hex(data);
    const std::string key = hash.substr(0, 2) + "/" + hash;
    // The directory takes the very path where the server would write the object's file, so the
    // hash has to be worked out before the upload.
    std::filesystem::create_directories(server.DataDir() + "/" + server.Bucket() + "/" + key + "._S3rver_object");
    auto store = MakeStore(OptionsFor(server.Endpoint(), server.Bucket(), dir_.File("storage")));
    ASSERT_TRUE(store);
    StringByteSource src(data);
    auto r = store->Put(src);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("put object: ")) << r.error().message;
    EXPECT_EQ(Spooled(), std::set<std::string>{});
  }
}

TEST_F(S3StoreTest, DownloadReportsItsLengthAndFailsWhenTheStoreGoesAway) {
  // Killed below, so it cannot be the server the other tests share.
  S3rver server;
  auto store = MakeStore(OptionsFor(server.Endpoint(), server.Bucket(), dir_.File("storage")));
  ASSERT_TRUE(store);
  // Far more than the socket buffers on both sides hold.
  const std::string data = RandomBytes(32 << 20, 4);
  StringByteSource src(data);
  auto put = store->Put(src);
  ASSERT_TRUE(put.has_value()) << put.error().message;

  auto got = store->Get(put->hash);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The length is known before the first byte is read.
  EXPECT_EQ((*got)->Length(), data.size());
  std::vector<char> buffer(64 << 10);
  auto first = (*got)->Read(buffer.data(), buffer.size());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_GT(*first, 0u);
  EXPECT_TRUE(std::string_view(buffer.data(), *first) == std::string_view(data).substr(0, *first));

  // One read has succeeded by now, so the server dies in the middle of a transfer, not before it.
  server.Kill();
  uint64_t received = *first;
  // The loop ends on an error or on a read of 0 bytes. Only the error is right here: a clean end
  // would let a cut-off content pass for a whole one.
  Result<size_t> n = size_t{0};
  while ((n = (*got)->Read(buffer.data(), buffer.size())) && *n > 0) received += *n;
  ASSERT_FALSE(n.has_value()) << "ended cleanly after " << received << " bytes";
  EXPECT_LT(received, data.size());
  EXPECT_TRUE(n.error().message.starts_with("read object " + put->hash.substr(0, 2) + "/" + put->hash + ": "))
      << n.error().message;
}

// Contents pass in both directions without being held: the peak memory of
// the whole test program barely moves for a content several times larger
// than the bound. The default plan: 64 MiB threshold, 16 MiB parts.
TEST_F(S3StoreTest, LargeContentsAreNeverHeldInMemory) {
  // 96 MiB is above the 64 MiB threshold and makes six parts of 16 MiB; the bound of 32 MiB is a
  // third of it, so holding the content even once would show.
  constexpr uint64_t kSize = uint64_t{96} << 20;
  constexpr int64_t kBoundKiB = 32 << 10;
  S3StoreOptions options = OptionsFor(Server().Endpoint(), S3Kind::NewBucket(), dir_.File("storage"));
  // The options from S3Kind already split a content of 6 MiB, so the default plan has to be put
  // back to measure what it costs.
  options.upload = UploadPlan{};
  auto store = MakeStore(options);
  ASSERT_TRUE(store);
  // The reset comes before the baseline is read; the other way round, an old peak would become the
  // baseline and hide growth below it.
  ASSERT_TRUE(ResetPeakMemory());
  const int64_t before = PeakMemoryKiB();

  GeneratedSource src(kSize);
  auto put = store->Put(src);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  // Hash() may be called only now, when Put has read the source to its end.
  EXPECT_EQ(put->hash, src.Hash());
  EXPECT_EQ(put->size, static_cast<int64_t>(kSize));

  auto got = store->Get(put->hash);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  Sha256 digest;
  // Allocated after the baseline, so this 1 MiB counts towards the bound.
  std::vector<char> buffer(1 << 20);
  uint64_t received = 0;
  for (;;) {
    auto n = (*got)->Read(buffer.data(), buffer.size());
    ASSERT_TRUE(n.has_value()) << n.error().message;
    if (*n == 0) break;
    digest.Update(std::string_view(buffer.data(), *n));
    received += *n;
  }
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(digest.FinishHex(), put->hash);
  // The mark covers upload and download together, and s3rver's own memory is not in it, as that is
  // another process.
  EXPECT_LT(PeakMemoryKiB() - before, kBoundKiB);
}

// Every blob once across pages of two keys, whatever else the bucket holds,
// each at a time no earlier than its write; an object whose time was set
// back (s3rver takes LastModified from its file) reports that time, to
// within the second S3 rounds to.
TEST_F(S3StoreTest, ListingWalksEveryPageAndPassesOverForeignKeys) {
  const std::string bucket = S3Kind::NewBucket();
  S3StoreOptions options = OptionsFor(Server().Endpoint(), bucket, dir_.File("storage"));
  // Five blobs and five foreign keys make ten keys, so the walk needs at least five pages.
  options.listPageKeys = 2;
  auto store = MakeStore(options);
  ASSERT_TRUE(store);
  // Taken before the first Put, so that no listed time of an untouched blob may lie before it.
  const auto before = std::chrono::system_clock::now();
  // A multiset, so that a blob listed twice, say at a page boundary, makes the comparison fail.
  std::multiset<std::string> stored;
  for (int i = 0; i < 5; ++i) {
    StringByteSource src("listed " + std::to_string(i));
    auto put = store->Put(src);
    ASSERT_TRUE(put.has_value()) << put.error().message;
    stored.insert(put->hash);
  }
  const std::string other = Sha256Hex("not stored by the server");
  const std::string file = dir_.File("foreign");
  fernlow::testing::WriteFile(file, "foreign");
  // Each key misses the layout in its own way: no hash at all, a hash without its directory, a
  // hash cut to 40 characters, a whole hash under the wrong two characters, and a name like a
  // spool file's. The choice between bb/ and aa/ ensures that the directory never matches the
  // hash.
  for (const std::string& key : {std::string("notes.txt"), other, other.substr(0, 2) + "/" + other.substr(0, 40),
                                 (other[0] == 'a' ? "bb/" : "aa/") + other, "s3-spool/put-x" + other.substr(0, 2)}) {
    ASSERT_TRUE(Server().PutObject(bucket, key, file)) << key;
  }
  const std::string old = *stored.begin();
  const auto planted = std::chrono::system_clock::now() - std::chrono::hours(24);
  const std::string objectFile =
      Server().DataDir() + "/" + bucket + "/" + old.substr(0, 2) + "/" + old + "._S3rver_object";
  // The entries are the access and the modification time, in whole seconds; the fraction of
  // planted is dropped.
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(planted), 0},
                             {std::chrono::system_clock::to_time_t(planted), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, objectFile.c_str(), times, 0), 0) << objectFile;

  std::multiset<std::string> listed;
  auto st = store->ListBlobs([&](const StoredBlob& blob) {
    listed.insert(blob.hash);
    if (blob.hash == old) {
      // With planted at 10:00:00.7 the file is set to 10:00:00, yet the listing must give
      // 10:00:00.7 or later. Times are thus rounded up, never down, so a blob does not look older
      // than it is; the upper limit here is 10:00:03.7.
      EXPECT_GE(blob.modified, planted);
      EXPECT_LT(blob.modified, planted + std::chrono::seconds(3));
    } else {
      EXPECT_GE(blob.modified, before);
    }
    return true;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(listed, stored);

  int visits = 0;
  // Returning false ends the walk without making it an error. The third visit returns false, and
  // with two keys to a page it falls on a later page than the first, so the stop must also end the
  // paging.
  ASSERT_TRUE(store->ListBlobs([&](const StoredBlob&) { return ++visits < 3; }));
  EXPECT_EQ(visits, 3);

  auto gone = MakeStore(OptionsFor(Server().Endpoint(), "no-such-bucket", dir_.File("storage")));
  auto failed = gone->ListBlobs([](const StoredBlob&) { return true; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("list objects: status 404")) << failed.error().message;
}

TEST_F(S3StoreTest, OpeningClearsWhatADeadProcessSpooled) {
  std::filesystem::create_directories(SpoolDir());
  // Stands for an upload whose process died before it could remove its spool file; opening a store
  // on the same local path must clear it.
  fernlow::testing::WriteFile(SpoolDir() + "/put-abandoned", "x");
  auto store = MakeStore(OptionsFor(Server().Endpoint(), S3Kind::NewBucket(), dir_.File("storage")));
  ASSERT_TRUE(store);
  EXPECT_EQ(Spooled(), std::set<std::string>{});
  auto refused = NewS3Store(OptionsFor(Server().Endpoint(), "", dir_.File("storage")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("load AWS config: ")) << refused.error().message;
}

}  // namespace
}  // namespace fernlow::storage
