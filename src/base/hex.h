// Hexadecimal texts and SHA-256 content hashes. A content hash is the 64
// lower-case hexadecimal characters of the SHA-256 digest of a whole content.
// Free functions are thread-safe; a Sha256 object belongs to one thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace fernlow {

// Lower-case hexadecimal text of the bytes, two characters per byte.
std::string ToHex(std::span<const unsigned char> bytes);

// Content hash of data.
std::string Sha256Hex(std::string_view data);

// Exactly 64 characters, each 0-9 or a-f.
bool IsSha256Hex(std::string_view text);

// SHA-256 over data that arrives in pieces, so contents can be hashed while
// they stream instead of being held whole.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  void Update(std::span<const unsigned char> data);
  // The content hash of everything given so far; the object then starts
  // over, empty.
  std::string FinishHex();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const;
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace fernlow
