/*
 * Checks the texts that ids and digests take: version 4 UUIDs, bytes as hex, SHA-256 computed in
 * one call or in pieces, and the check that tells a digest's text from other strings.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "base/hex.h"
#include "base/uuid.h"

namespace fernlow {
namespace {

TEST(UuidTest, VersionFourLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUuidV4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-') << id;
      } else {
        EXPECT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 holds the variant: its top two bits are binary 10, which leaves the digits 8, 9, a
    // and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(HexTest, ToHex) {
  const std::array<unsigned char, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(ToHex(bytes), "000fa0ff5c");
  EXPECT_EQ(ToHex({}), "");
}

TEST(HexTest, Sha256KnownDigestsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given because construction from a C string would stop at the NUL and leave just
  // "a".
  std::string binary("a\0b", 3);
  EXPECT_EQ(Sha256Hex(binary).size(), 64u);
  EXPECT_NE(Sha256Hex(binary), Sha256Hex("a"));

  // Pieces hash like the whole, and the hasher starts over after finishing.
  std::string whole(100000, 'x');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 31 % 251);
  Sha256 h;
  h.Update(std::string_view(whole).substr(0, 1));
  // One byte already waits in a 64-byte block, so this piece has to complete it; 1 + 65535 ends
  // exactly on a block boundary.
  h.Update(std::string_view(whole).substr(1, 65535));
  h.Update(std::string_view(whole).substr(65536));
  EXPECT_EQ(h.FinishHex(), Sha256Hex(whole));
  h.Update("abc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
}

TEST(HexTest, IsSha256Hex) {
  const std::string good = Sha256Hex("abc");
  EXPECT_TRUE(IsSha256Hex(good));
  std::string upper = good;
  // The digest of "abc" starts with b, so only the case changes.
  upper[0] = 'B';
  const std::string bad[] = {
      "", good.substr(1), good + "0", upper, std::string(63, 'a') + "g", std::string(63, 'a') + " "};
  for (const std::string& s : bad) EXPECT_FALSE(IsSha256Hex(s)) << s;
}

}  // namespace
}  // namespace fernlow
