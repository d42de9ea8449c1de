// The contract of StorageBackend, held against every store: the local disk
// store and the S3 store on a real s3rver.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/hex.h"
#include "storage/store_kinds.h"

namespace fernlow::storage {
namespace {

using fernlow::testing::BrokenSource;
using fernlow::testing::RandomBytes;
using fernlow::testing::ReadAll;
using fernlow::testing::TempDir;
using fernlow::testing::WriteFile;

// Holds both content stores to one set of rules: bytes stored through Put or PutStaged come back
// under their SHA-256, and absent, malformed or broken input is answered without leaving a blob.
// The fixture owns a kind, which builds a fresh store and lets a test alter blobs or list leftover
// files without going through the store. Put and Present record a failed call as a test failure,
// so tests that examine errors call Store() directly. The tests are typed: each body runs once per
// kind.
template <typename Kind>
class StoreContractTest : public ::testing::Test {
 protected:
  StorageBackend& Store() { return kind_.Store(); }

  PutResult Put(std::string data) {
    StringByteSource src(std::move(data));
    auto r = Store().Put(src);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // After a recorded failure the test goes on with an empty result instead of reading a value
    // that is not there.
    return r.value_or(PutResult{});
  }
  // The stored bytes, or the error's text in angle brackets.
  std::string Get(const std::string& hash) {
    auto src = Store().Get(hash);
    if (!src) return "<" + src.error().message + ">";
    auto bytes = ReadAll(**src);
    return bytes ? *bytes : "<" + bytes.error().message + ">";
  }
  // An error counts as absent but is also recorded, so a check that expects absence cannot pass
  // just because the query failed.
  bool Present(const std::string& hash) {
    auto r = Store().Exists(hash);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(false);
  }

  // GoogleTest builds a new fixture for each test, so no blob carries over from one test to the
  // next, even though the S3 kinds share one server.
  Kind kind_;
};

using Kinds = ::testing::Types<LocalKind, S3Kind>;
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    // Whatever is not LocalKind is called S3, so a third kind needs a branch of its own here to be
    // told apart in the results.
    return std::is_same_v<T, LocalKind> ? "Local" : "S3";
  }
};
TYPED_TEST_SUITE(StoreContractTest, Kinds, KindNames);

// With the S3 kind's 4 MiB threshold and 1 MiB parts, the 3 MiB + 17 case stays below multipart,
// while the last, 5.5 MiB + 5 bytes, takes five full parts and a shorter sixth.
TYPED_TEST(StoreContractTest, StoresUnderTheContentHashAndReadsBack) {
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"short", "hello, fernlow"},
      {"larger than one copy buffer", RandomBytes((3 << 20) + 17, 7)},
      {"larger than a part (multipart for S3)", RandomBytes((11 << 19) + 5, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutResult r = this->Put(c.data);
    EXPECT_EQ(r.hash, Sha256Hex(c.data));
    EXPECT_EQ(r.size, static_cast<int64_t>(c.data.size()));
    EXPECT_TRUE(this->Present(r.hash));
    auto src = this->Store().Get(r.hash);
    // ASSERT leaves the test body on failure, so the dereferences below run only on a value.
    ASSERT_TRUE(src.has_value()) << src.error().message;
    EXPECT_EQ((*src)->Length(), c.data.size());
    auto bytes = ReadAll(**src);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(*bytes == c.data) << "bytes differ";
  }
  EXPECT_EQ(this->kind_.Leftovers(), std::set<std::string>{});
}

// Every range reads exactly its bytes, wherever it lies against the
// stores' buffers (1 MiB copies, the S3 download's 2 MiB ring).
TYPED_TEST(StoreContractTest, SizesAndRangesOfAStoredContent) {
  const std::string data = RandomBytes((3 << 20) + 17, 9);
  const uint64_t size = data.size();
  const PutResult r = this->Put(data);
  auto measured = this->Store().Size(r.hash);
  ASSERT_TRUE(measured.has_value()) << measured.error().message;
  EXPECT_EQ(*measured, size);
  // The ranges all lie inside the 3145745 bytes. The buffer case starts at 1048573, so three of
  // its bytes lie before the 1 MiB mark and seven from it on. The tail is 2.5 MiB and the middle 2
  // MiB + 7, both more than a 2 MiB ring holds at once.
  const struct {
    const char* name;
    uint64_t offset, length;
  } cases[] = {
      {"first byte", 0, 1},
      {"last byte", size - 1, 1},
      {"whole", 0, size},
      {"across a copy buffer's end", (1 << 20) - 3, 10},
      {"a tail longer than the ring", size - (5 << 19), 5 << 19},
      {"a middle longer than the ring", 12345, (2 << 20) + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto part = this->Store().GetRange(r.hash, c.offset, c.length);
    ASSERT_TRUE(part.has_value()) << part.error().message;
    EXPECT_EQ((*part)->Length(), c.length);
    auto bytes = ReadAll(**part);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_TRUE(*bytes == data.substr(c.offset, c.length)) << "bytes differ";
  }
  // An empty blob has size 0, which is not the same as being absent; the fallback 99 keeps an
  // error from passing as 0.
  EXPECT_EQ(this->Store().Size(this->Put("").hash).value_or(99), 0u);
}

// A blob shorter than the range asked of it (changed behind the store's
// back) fails, at the open or at the read: never a short range.
TYPED_TEST(StoreContractTest, ARangePastTheBlobsEndFails) {
  const PutResult r = this->Put(RandomBytes(1000, 2));
  this->kind_.Overwrite(r.hash, "only ten b");
  // The range fits the 1000 bytes first stored, but the replacement has 10, so only five bytes
  // remain from offset 5.
  auto part = this->Store().GetRange(r.hash, 5, 100);
  // A store that already refused at the open has met the rule, and nothing is left to check.
  if (part.has_value()) {
    auto bytes = ReadAll(**part);
    EXPECT_FALSE(bytes.has_value()) << "read " << bytes->size() << " bytes";
  }
}

// A second store of present content must not write again: the blob is
// changed behind the store's back, and a Put that wrote would undo it.
TYPED_TEST(StoreContractTest, StoringPresentContentWritesNothing) {
  const std::string data = RandomBytes(5 << 20, 11);  // a multipart upload for S3
  const PutResult first = this->Put(data);
  this->kind_.Overwrite(first.hash, "changed behind the store's back");

  const PutResult again = this->Put(data);
  EXPECT_EQ(again.hash, first.hash);
  // The size reported is that of the content offered, not of the altered blob now lying under the
  // hash.
  EXPECT_EQ(again.size, first.size);
  TempDir dir;
  WriteFile(dir.File("staged"), data);
  // The hash and size given are the file's true ones, so this is the staged counterpart of the
  // repeated Put above.
  auto staged = this->Store().PutStaged({dir.File("staged"), first.hash, first.size});
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(staged->hash, first.hash);

  EXPECT_TRUE(this->Get(first.hash) == "changed behind the store's back") << "the blob was written again";
  EXPECT_EQ(this->kind_.Leftovers(), std::set<std::string>{});
}

// Absence is a plain false from Exists but a not-found error from Get, Size and GetRange, and a
// deleted blob must look the same as one never stored.
TYPED_TEST(StoreContractTest, AbsentAndDeletedBlobs) {
  const std::string never = Sha256Hex("never stored");
  EXPECT_FALSE(this->Present(never));
  auto got = this->Store().Get(never);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotFound()) << got.error().message;
  auto size = this->Store().Size(never);
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(size.error().IsNotFound()) << size.error().message;
  auto part = this->Store().GetRange(never, 0, 1);
  ASSERT_FALSE(part.has_value());
  EXPECT_TRUE(part.error().IsNotFound()) << part.error().message;

  const PutResult r = this->Put("short-lived");
  ASSERT_TRUE(this->Present(r.hash));
  auto deleted = this->Store().Delete(r.hash);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_FALSE(this->Present(r.hash));
  got = this->Store().Get(r.hash);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotFound()) << got.error().message;
}

TYPED_TEST(StoreContractTest, TextsThatAreNoHashFindNothing) {
  const PutResult stored = this->Put("present");
  const std::string upper = [&] {
    std::string h = stored.hash;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // A hash has 64 hex digits. The second and third texts have 63 and 65 characters; the last two
  // keep the length at 64 but put path characters in it, so a check of length alone would let them
  // through.
  const std::vector<std::string> texts = {
      "",    stored.hash.substr(1),         stored.hash + "0",
      upper, "../" + stored.hash.substr(3), stored.hash.substr(0, 2) + "/" + stored.hash.substr(3),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto exists = this->Store().Exists(text);
    ASSERT_TRUE(exists.has_value()) << exists.error().message;
    EXPECT_FALSE(*exists);
    auto got = this->Store().Get(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().IsNotFound());
    auto size = this->Store().Size(text);
    ASSERT_FALSE(size.has_value());
    EXPECT_TRUE(size.error().IsNotFound());
    auto part = this->Store().GetRange(text, 0, 1);
    ASSERT_FALSE(part.has_value());
    EXPECT_TRUE(part.error().IsNotFound());
    // Unlike Exists, Delete reports a malformed text as not found; the check after the loops shows
    // that none of these calls removed the real blob.
    auto deleted = this->Store().Delete(text);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().IsNotFound());
  }
  for (const auto& answer : this->Store().ExistsMany(texts)) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(*answer);
  }
  EXPECT_TRUE(this->Present(stored.hash));
}

// More questions than the S3 store keeps in flight, mixed, with repeats:
// every answer lands at its own index.
TYPED_TEST(StoreContractTest, ExistsManyAnswersEachAtItsIndex) {
  std::vector<std::string> hashes;
  std::vector<bool> want;
  for (int i = 0; i < 40; ++i) {
    const std::string content = "content " + std::to_string(i);
    // Of the 40 entries, ten are stored, ten are malformed and twenty are well-formed hashes of
    // content that was never put. The repeat of the first one makes 41.
    switch (i % 4) {
      case 0:
        hashes.push_back(this->Put(content).hash);
        want.push_back(true);
        break;
      case 3:
        hashes.push_back("not-a-hash-" + std::to_string(i));
        want.push_back(false);
        break;
      default:
        hashes.push_back(Sha256Hex(content));
        want.push_back(false);
    }
  }
  hashes.push_back(hashes[0]);
  want.push_back(true);
  const auto answers = this->Store().ExistsMany(hashes);
  // Must hold before the loop, which uses the same index into both the answers and the
  // expectations.
  ASSERT_EQ(answers.size(), hashes.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].has_value()) << i << ": " << answers[i].error().message;
    EXPECT_EQ(*answers[i], want[i]) << i;
  }
  EXPECT_TRUE(this->Store().ExistsMany({}).empty());
}

TYPED_TEST(StoreContractTest, StagedFilesAreStoredAndLeftInPlace) {
  TempDir dir;
  const std::string data = RandomBytes(300000, 5);
  const std::string path = dir.File("assembled");
  WriteFile(path, data);
  const struct {
    const char* name;
    StagedFile file;
  } cases[] = {
      {"as described", {path, Sha256Hex(data), static_cast<int64_t>(data.size())}},
      // A file that is not what it is said to be is hashed afresh.
      {"another size", {path, Sha256Hex("something else"), 7}},
      {"no hash", {path, "", static_cast<int64_t>(data.size())}},
  };
  // All cases stage the same file, so it has to survive each call. The first case stores the blob,
  // and the later ones must arrive at the same hash despite their wrong or missing description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = this->Store().PutStaged(c.file);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->hash, Sha256Hex(data));
    EXPECT_EQ(r->size, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(this->Get(r->hash) == data) << "bytes differ";
    EXPECT_TRUE(fernlow::testing::Exists(path));
  }
  // The claimed hash must not become a key for bytes that do not match it.
  EXPECT_FALSE(this->Present(Sha256Hex("something else")));
}

// The source hands over all 200000 bytes, at most 4096 at a time, and fails only on the read after
// them. A store that took the failure for the end of the stream would therefore hold a complete
// blob under the hash checked below.
TYPED_TEST(StoreContractTest, StreamThatBreaksOffStoresNothing) {
  const std::string data = RandomBytes(200000, 3);
  BrokenSource src(data, "connection reset by peer");
  auto r = this->Store().Put(src);
  ASSERT_FALSE(r.has_value());
  // The prefix differs by kind, "write file: " for local disk and "read data: " for S3, but the
  // source's own message must survive behind it.
  EXPECT_TRUE(r.error().message.starts_with(TypeParam::kStreamErrorPrefix)) << r.error().message;
  EXPECT_NE(r.error().message.find("connection reset by peer"), std::string::npos);
  EXPECT_FALSE(this->Present(Sha256Hex(data)));
  EXPECT_EQ(this->kind_.Leftovers(), std::set<std::string>{});
}

}  // namespace
}  // namespace fernlow::storage
