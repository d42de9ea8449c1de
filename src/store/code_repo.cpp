#include "store/code_repo.h"

#include <openssl/crypto.h>

#include <string>

#include "base/hex.h"

namespace fernlow::store {

namespace {

struct StoredCode {
  std::string digest;
  Timestamp expiresAt;
};

// Same length and same bytes, compared in constant time so the time taken
// says nothing about how much of the digest matched.
bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Status CodeRepo::Store(std::string_view email, std::string_view code, const Timestamp& expiresAt) {
  return db.exec("INSERT OR REPLACE INTO verification_codes (email, code, expires_at) VALUES (?, ?, ?)", email,
                 sha256Hex(code), expiresAt);
}

bool CodeRepo::Verify(std::string_view email, std::string_view code) {
  auto stored = db.queryOne(
      "SELECT code, expires_at FROM verification_codes WHERE email = ?",
      [](const Row& r) { return StoredCode{r.text(0), r.time(1)}; }, email);
  if (!stored) return false;

  if (Timestamp::now() > stored->expiresAt) {
    (void)Delete(email);
    return false;
  }

  // A wrong code keeps the row: it does not use up the real one.
  if (!sameDigest(sha256Hex(code), stored->digest)) return false;

  // Consume only the row that was matched: a concurrent Verify that got here
  // first, or a Store that replaced the code meanwhile, leaves nothing to
  // delete, and then this attempt fails.
  auto removed = db.execChanges("DELETE FROM verification_codes WHERE email = ? AND code = ?", email,
                                stored->digest);
  return removed && *removed == 1;
}

Status CodeRepo::Delete(std::string_view email) {
  return db.exec("DELETE FROM verification_codes WHERE email = ?", email);
}

}  // namespace fernlow::store
