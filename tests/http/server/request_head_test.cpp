/*
 * Runs two tables of request heads, one through HeadScanner and one through ParseHead. The first
 * checks where a head begins and ends in a run of bytes and when it is refused for size, giving
 * each input once whole and once as growing prefixes. The second takes complete heads and checks
 * the outcome that their framing fields or their size lead to. Each run gets a new scanner or
 * parser, so no case depends on the one before it.
 */
#include "http/server/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlow::http {
namespace {

using State = HeadScanner::State;

struct ScanCase {
  const char* name;
  std::string input;
  uint64_t limit;
  State want;
  // Offsets into input, end being one past the blank line; compared only when want is kComplete.
  // Two leading CRLFs, a 16-byte request line and the closing CRLF give 4 and 22.
  size_t begin = 0, end = 0;
};

TEST(HeadScannerTest, FindsTheEndWithinTheBounds) {
  std::string longLine = "X: " + std::string(65530, 'v');  // 65,533 bytes: the longest line kept
  // The long-line cases use a limit of 1 << 20 to keep the head bound out of reach, so the line's
  // own length decides.
  const ScanCase cases[] = {
      {"whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 1024, State::kComplete, 0, 27},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 1024, State::kComplete, 0, 24},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1024, State::kComplete, 4, 22},
      {"not yet", "GET / HTTP/1.1\r\nHost: x\r\n", 1024, State::kIncomplete},
      {"only empty lines", "\r\n\r\n", 1024, State::kIncomplete},
      {"too many empty lines", std::string(2000, '\n'), 1024, State::kTooLarge},
      {"over the head bound", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 1024, State::kTooLarge},
      {"unfinished over the head bound", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), 1024, State::kTooLarge},
      {"longest line kept", "GET / HTTP/1.1\r\n" + longLine + "\r\n\r\n", 1 << 20, State::kComplete, 0,
       16 + longLine.size() + 4},
      {"longest line unfinished, its CR come", "GET / HTTP/1.1\r\n" + longLine + "\r", 1 << 20, State::kIncomplete},
      {"line over the field bound", "GET / HTTP/1.1\r\n" + longLine + "v\r\n\r\n", 1 << 20, State::kTooLarge},
      {"unfinished line over the field bound", "GET / HTTP/1.1\r\n" + longLine + "vv", 1 << 20, State::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScanner whole(c.limit);
    EXPECT_EQ(whole.Scan(c.input), c.want);
    if (c.want == State::kComplete)
      EXPECT_EQ(std::make_pair(whole.Begin(), whole.End()), std::make_pair(c.begin, c.end));
    // Byte by byte, the same answer.
    HeadScanner drip(c.limit);
    State last = State::kIncomplete;
    // The scanner gets the whole prefix again each time, not just the new byte, and is not called
    // after its first final answer: "whole head" stops at n = 27, before "body".
    for (size_t n = 1; n <= c.input.size() && last == State::kIncomplete; ++n)
      last = drip.Scan(std::string_view(c.input).substr(0, n));
    EXPECT_EQ(last, c.want);
  }
}

struct ParseCase {
  const char* name;
  std::string head;
  HeadOutcome want;
};

// Two chunked fields count as an unsupported encoding, while a single one beside a Content-Length
// is malformed.
TEST(ParseHeadTest, KeepsTheFramingRulesAndNeverThrows) {
  const ParseCase cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadOutcome::kOk},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadOutcome::kOk},
      {"chunked in capitals", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", HeadOutcome::kOk},
      {"gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadOutcome::kUnsupportedEncoding},
      {"a list", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HeadOutcome::kUnsupportedEncoding},
      {"two fields", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadOutcome::kUnsupportedEncoding},
      {"coding beside a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       HeadOutcome::kMalformed},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadOutcome::kMalformed},
      {"no request line", "Host: x\r\n\r\n", HeadOutcome::kMalformed},
      // Past the library's own bound, given a head bound that would allow it:
      // it throws, and that must come back as an outcome.
      {"huge value", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", HeadOutcome::kTooLarge},
      {"huge name", "GET / HTTP/1.1\r\nX" + std::string(70000, 'n') + ": v\r\n\r\n", HeadOutcome::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    EXPECT_EQ(ParseHead(parser, c.head, 1 << 20), c.want);
  }
}

}  // namespace
}  // namespace fernlow::http
