// Base64 against the RFC 4648 test vectors, round trips over every byte
// value and every length remainder, and the texts a strict decoder refuses.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow {
namespace {

// Each row is checked in both directions, so encoder and decoder are held to the table and not
// merely to each other.
TEST(Base64Test, KnownVectorsBothWays) {
  struct Case {
    std::string bytes, text;
  };
  // The row of four zero bytes passes an explicit length, because a std::string built from a bare
  // literal ends at the first NUL and would be empty.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two symbols that differ from base64url
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (size_t n = 0; n <= all.size(); ++n) {
    // Takes the last n bytes, so n = 256 covers every value; for n = 0 the start equals size(),
    // which substr accepts and answers with an empty string.
    std::string bytes = all.substr(all.size() - n);
    std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
}

// Larger than one piece handed to the library at once.
TEST(Base64Test, ContentsLongerThanOnePiece) {
  std::string bytes((size_t{3} << 20) * 2 + 2, '\0');
  // The division shifts the pattern every 251 bytes, so it does not simply repeat every 256 and a
  // misplaced piece would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  std::string text = Base64Encode(bytes);
  ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.back(), '=');  // two bytes left over: one "="
  EXPECT_NE(text[text.size() - 2], '=');
  auto back = Base64Decode(text);
  ASSERT_TRUE(back);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of six million
  // bytes.
  EXPECT_TRUE(*back == bytes);
}

TEST(Base64Test, RefusesAllButTheCanonicalPaddedText) {
  struct Case {
    const char* why;
    std::string text;
    size_t at;  // the byte named in the error
  };
  // Text that stops early is reported at its length, so "Zg=" fails at 3, while surplus padding is
  // reported at its first "=". Spare bits are reported at the character holding them: in "Zh=="
  // the h stands for 33, binary 100001, whose low four bits belong to no byte and must be zero,
  // hence 1.
  const Case cases[] = {
      {"padding left out", "Zg", 2},
      {"one of two padding characters", "Zg=", 3},
      {"a lone character", "Z", 1},
      {"five characters", "Zm9vY", 5},
      {"too much padding", "Zg===", 2},
      {"padding inside", "Zg==Zm8=", 2},
      {"padding at the front", "=Zm9", 0},
      {"base64url symbol -", "Zm-v", 2},
      {"base64url symbol _", "Zm_v", 2},
      {"a line break", "Zm9v\nYmFy", 4},
      {"a trailing line break", "Zm9v\n", 4},
      {"a blank", "Zm9v YmFy", 4},
      {"a NUL", std::string("Zm9v\0AAA", 8), 4},
      {"a byte past ASCII", "Zm9v\xc3\xa9YQ", 4},
      {"bits set past the last byte (one byte)", "Zh==", 1},
      {"bits set past the last bytes (two bytes)", "Zm9=", 2},
  };
  for (const Case& c : cases) {
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.why;
    EXPECT_TRUE(decoded.error().IsInvalid()) << c.why;
    EXPECT_EQ(decoded.error().message, "illegal base64 data at input byte " + std::to_string(c.at)) << c.why;
  }
}

}  // namespace
}  // namespace fernlow
