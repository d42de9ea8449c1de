#include "store/code_repo.h"

#include <openssl/crypto.h>

#include <string>

#include "base/hex.h"

namespace fernlow::store {

namespace {

struct StoredCode {
  std::string digest;
  Timestamp expiresAt;
  int64_t attempt;  // this verification's number, counted from 1
};

// Same length and same bytes, compared in constant time so the time taken
// says nothing about how much of the digest matched.
bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Status CodeRepo::Store(std::string_view email, std::string_view code, const Timestamp& expiresAt) {
  return db_.Exec("INSERT OR REPLACE INTO verification_codes (email, code, expires_at) VALUES (?, ?, ?)", email,
                  Sha256Hex(code), expiresAt);
}

Result<bool> CodeRepo::Verify(std::string_view email, std::string_view code) {
  auto stored = db_.QueryOne(
      "UPDATE verification_codes SET attempts = attempts + 1 WHERE email = ? RETURNING code, expires_at, attempts",
      [](const Row& r) { return StoredCode{r.Text(0), r.Time(1), r.Int64(2)}; }, email);
  if (!stored) {
    if (stored.error().IsNotFound()) return false;
    return Fail(std::move(stored.error()));
  }

  if (Timestamp::Now() > stored->expiresAt) {
    (void)Delete(email);
    return false;
  }

  // Consumes only the row that was read: a concurrent Verify that got here
  // first, or a Store that replaced the code meanwhile, leaves nothing to
  // delete.
  auto consume = [&] {
    auto removed =
        db_.ExecChanges("DELETE FROM verification_codes WHERE email = ? AND code = ?", email, stored->digest);
    return removed && *removed == 1;
  };

  // Past the allowance even the right code fails; the row normally went
  // with the last allowed guess, this catches guesses that raced it.
  if (stored->attempt > kMaxCodeAttempts) {
    (void)consume();
    return false;
  }
  if (SameDigest(Sha256Hex(code), stored->digest)) return consume();
  // A wrong code keeps the row for another try, unless it was the last.
  if (stored->attempt == kMaxCodeAttempts) (void)consume();
  return false;
}

Status CodeRepo::Delete(std::string_view email) {
  return db_.Exec("DELETE FROM verification_codes WHERE email = ?", email);
}

}  // namespace fernlow::store
