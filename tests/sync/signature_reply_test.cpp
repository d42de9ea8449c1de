// The streamed signature reply: the same JSON the whole computation gives,
// pulled in small reads, and a read error (never a wrong reply) when the
// content is not as long as announced.
#include "sync/signature_reply.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <string>

#include "delta/signature.h"
#include "support/piece_source.h"

namespace fernlow::sync {
namespace {

// Pulls the whole reply in reads of `step` bytes.
Result<std::string> Drain(ByteSource& source, size_t step) {
  std::string out;
  std::string buffer(step, '\0');
  // A read of 0 bytes marks the end. An error drops the text gathered so far, so a caller gets the
  // whole reply or none of it.
  for (;;) {
    auto n = source.Read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

std::string Content(size_t n) {
  std::string s(n, '\0');
  // Byte i is i * 131 % 251: 0, 131, 11 and so on, repeating after 251 bytes. Since 4096 is not a
  // multiple of 251, neighbouring full blocks differ.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

TEST(SignatureReplyTest, MatchesTheWholeComputation) {
  for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 10000u, 300000u}) {
    SCOPED_TRACE(size);
    std::string content = Content(size);
    SignatureJsonSource reply(std::make_unique<fernlow::testing::PieceSource>(content, 1000),
                              static_cast<int64_t>(size), 4096);
    auto text = Drain(reply, 37);
    ASSERT_TRUE(text) << text.error().message;
    ASSERT_TRUE(text->ends_with("}\n"));

    StringByteSource again(content);
    auto whole = delta::ComputeSignatures(again, 4096);
    ASSERT_TRUE(whole);
    boost::json::value parsed = boost::json::parse(*text);
    EXPECT_EQ(parsed.at("block_size").as_int64(), 4096);
    EXPECT_EQ(parsed.at("file_size").as_int64(), static_cast<int64_t>(size));
    if (size == 0) {
      EXPECT_TRUE(parsed.at("signatures").is_null());
      continue;
    }
    const auto& list = parsed.at("signatures").as_array();
    ASSERT_EQ(list.size(), whole->Signatures.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].at("index").as_int64(), whole->Signatures[i].Index);
      EXPECT_EQ(list[i].at("weak").to_number<uint32_t>(), whole->Signatures[i].Weak);
      EXPECT_EQ(list[i].at("strong").as_string(), whole->Signatures[i].Strong);
    }
  }
}

TEST(SignatureReplyTest, AContentOfAnotherLengthEndsInAnError) {
  // The content has 10000 bytes: one more than announced, one fewer, then content where none was
  // announced.
  for (int64_t announced : {9999, 10001, 0}) {
    SCOPED_TRACE(announced);
    SignatureJsonSource reply(std::make_unique<StringByteSource>(Content(10000)), announced, 4096);
    EXPECT_FALSE(Drain(reply, 64));
  }
}

}  // namespace
}  // namespace fernlow::sync
