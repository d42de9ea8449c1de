/*
 * Turns bytes into hexadecimal text and computes SHA-256 through OpenSSL's EVP calls, either in
 * one call or piece by piece on a context the object owns. Both ways end in the same hex
 * conversion. A failing digest call is logged and aborts the process, so callers have no error to
 * handle.
 */
#include "base/hex.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/log.h"

namespace fernlow {

namespace {

// OpenSSL digests fail only when the library is broken (no memory, no
// SHA-256 provider); there is no result a caller could use instead.
[[noreturn]] void DigestFault(const char* what) {
  LogLine(std::string("sha256: ") + what + " failed");
  std::abort();
}

}  // namespace

std::string ToHex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0xAF gives a at 2 * i and f right after it.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) DigestFault("digest");
  return ToHex({md, len});
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Defined here because the header includes only openssl/types.h, which does not declare
// EVP_MD_CTX_free.
void Sha256::CtxFree::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) DigestFault("init");
}

void Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) DigestFault("update");
}

void Sha256::Update(std::span<const unsigned char> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) DigestFault("update");
}

std::string Sha256::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) DigestFault("final");
  // A finalised context must be initialised again before it takes more data; this lets the next
  // content start empty.
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) DigestFault("init");
  return ToHex({md, len});
}

}  // namespace fernlow
