// BlobRefs over a real local store (see blob_refs_fixture.h): what a
// reference check answers decides removals, and the lock keeps removals and
// new references apart.
#include "storage/blob_refs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "base/hex.h"
#include "storage/blob_refs_fixture.h"

namespace fernlow::storage {
namespace {

using BlobRefsTest = testing::BlobRefsFixture;

TEST_F(BlobRefsTest, ReferenceStoredContentWritesOnlyWhenTheBlobIsStored) {
  const std::string hash = Put("stored");
  struct Case {
    const char* name;
    std::string hash;
    Status written;     // what `write` returns
    bool ran;           // whether `write` ran
    std::string error;  // "" = success
    bool notFound;
  };
  const Case cases[] = {
      {"stored", hash, {}, true, "", false},
      {"never stored",
       Sha256Hex("never stored"),
       {},
       false,
       "content " + Sha256Hex("never stored") + " is not stored",
       true},
      {"the write fails", hash, Fail(InternalError("row refused")), true, "row refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    auto st = refs_->ReferenceStoredContent(c.hash, [&] {
      ran = true;
      return c.written;
    });
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_EQ(st.error().IsNotFound(), c.notFound);
    }
  }
}

TEST_F(BlobRefsTest, CleanupRemovesOnlyBlobsNothingRefersTo) {
  struct Case {
    const char* name;
    bool referenced;
    std::optional<std::string> checkFailure;
    bool kept;
  };
  const Case cases[] = {
      {"a row refers", true, std::nullopt, true},
      {"nothing refers", false, std::nullopt, false},
      {"the check fails", false, "database is locked", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = Put("content " + std::to_string(n++));
    if (c.referenced) AddRow(hash);
    checkFailure_ = c.checkFailure;
    refs_->CleanupOrphanedBlob(hash);
    EXPECT_TRUE(Checked(hash));
    EXPECT_EQ(Stored(hash), c.kept);
  }
  // A blob already gone is only logged.
  checkFailure_.reset();
  refs_->CleanupOrphanedBlob(Sha256Hex("never stored"));
}

// A clean-up that begins while removals are held off decides only after
// they are let go: it keeps the blob when a row was made to refer to it
// meanwhile, and removes it when none was.
TEST_F(BlobRefsTest, CleanupWaitsWhileRemovalsAreHeld) {
  struct Case {
    const char* name;
    bool throughReference;  // held by ReferenceStoredContent, else by HoldRemovals
    bool addsRow;
  };
  const Case cases[] = {
      {"a reference written", true, true},
      {"a hold let go without a row", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = Put("held " + std::to_string(n++));
    std::atomic<bool> holding = false;
    std::atomic<bool> checkedWhileHeld = false;
    onCheck_ = [&] {
      if (holding) checkedWhileHeld = true;
    };
    std::thread cleanup;
    auto whileHeld = [&]() -> Status {
      holding = true;
      cleanup = std::thread([&] { refs_->CleanupOrphanedBlob(hash); });
      if (c.addsRow) AddRow(hash);
      holding = false;
      return {};
    };
    if (c.throughReference) {
      EXPECT_TRUE(refs_->ReferenceStoredContent(hash, whileHeld));
    } else {
      BlobRefs::Hold hold = refs_->HoldRemovals();
      EXPECT_TRUE(whileHeld());
    }
    cleanup.join();
    EXPECT_FALSE(checkedWhileHeld);
    EXPECT_EQ(Stored(hash), c.addsRow);
  }
}

// A reference that begins while a clean-up decides waits for it, and then
// finds the blob gone rather than referring to removed content.
TEST_F(BlobRefsTest, ReferenceWaitsForARunningCleanup) {
  const std::string hash = Put("orphan");
  std::thread reference;
  std::atomic<bool> wrote = false;
  Status referenced;
  onCheck_ = [&] {
    reference = std::thread([&] {
      referenced = refs_->ReferenceStoredContent(hash, [&]() -> Status {
        wrote = true;
        return {};
      });
    });
  };
  refs_->CleanupOrphanedBlob(hash);
  reference.join();
  EXPECT_FALSE(Stored(hash));
  EXPECT_FALSE(wrote);
  ASSERT_FALSE(referenced);
  EXPECT_TRUE(referenced.error().IsNotFound());
}

}  // namespace
}  // namespace fernlow::storage
