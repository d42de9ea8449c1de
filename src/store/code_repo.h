// CodeRepo: the pending one-time login codes in `verification_codes`, at
// most one per address. The table never holds a code itself, only the
// lower-case hexadecimal SHA-256 of it; Store and Verify take the code and
// hash it themselves.
//
// A code is accepted at most once and never after its expiry: Verify
// consumes it with a delete conditioned on the digest it matched, so of two
// verifications racing on one code exactly one wins.
//
// A code stands at most kMaxCodeAttempts verifications. Each one counts
// itself in the row before it compares, in the same statement that reads
// the digest, so guesses sent in parallel cannot all read the row before
// any of them is counted. The last allowed wrong guess removes the code.
//
// Thread-safety: holds nothing but the Querier reference; safe from any
// thread when that is the shared Database.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "store/sqlite.h"

namespace fernlow::store {

// Verifications one login code stands; a code not matched by then is spent.
inline constexpr int64_t kMaxCodeAttempts = 5;

class CodeRepo {
 public:
  explicit CodeRepo(Querier& db) : db_(db) {}

  // Stores the digest of `code` for `email` until `expiresAt`, replacing any
  // earlier code of that address together with its expiry and attempts.
  Status Store(std::string_view email, std::string_view code, const Timestamp& expiresAt);
  // True exactly when `code` is the address's pending, unexpired code and
  // one of its first kMaxCodeAttempts verifications; that code is then used
  // up. An expired row is deleted; a wrong code leaves the row for another
  // try until the attempts are used up. Errors: the database's, when the
  // row could not be read (no row at all is false, not an error).
  Result<bool> Verify(std::string_view email, std::string_view code);
  Status Delete(std::string_view email);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
