// Request heads as they come off the wire, arriving in pieces of fuzzed
// sizes: the scanner finds the same end (or the same refusal) however the
// bytes are split, a head it accepts is within the bound, nothing in a head
// escapes the parser as an exception, and an accepted head keeps the framing
// rules (no coding but exactly "chunked", never one beside a length).
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/message.h"
#include "http/server/request_head.h"

namespace {

using namespace fernlow::http;
using State = HeadScanner::State;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  uint64_t limit = fdp.ConsumeIntegralInRange<uint64_t>(16, 1 << 17);
  std::vector<size_t> cuts(fdp.ConsumeIntegralInRange<size_t>(0, 8));
  for (auto& c : cuts) c = fdp.ConsumeIntegral<uint16_t>();
  std::string input = fdp.ConsumeRemainingBytesAsString();

  HeadScanner whole(limit);
  State wholeState = whole.Scan(input);

  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(input.size());
  HeadScanner pieces(limit);
  State pieceState = State::kIncomplete;
  for (size_t cut : cuts) {
    if (cut > input.size()) cut = input.size();
    pieceState = pieces.Scan(std::string_view(input).substr(0, cut));
    if (pieceState != State::kIncomplete) break;
  }
  FUZZ_CHECK(pieceState == wholeState, "split input scanned differently");
  if (wholeState != State::kComplete) return 0;
  FUZZ_CHECK(pieces.Begin() == whole.Begin() && pieces.End() == whole.End(), "split input ends elsewhere");
  FUZZ_CHECK(whole.Begin() < whole.End() && whole.End() <= input.size(), "head outside the input");
  FUZZ_CHECK(whole.End() - whole.Begin() <= limit, "head over the bound accepted");

  RequestParser parser;
  HeadOutcome outcome =
      ParseHead(parser, std::string_view(input).substr(whole.Begin(), whole.End() - whole.Begin()), limit);
  if (outcome != HeadOutcome::kOk) return 0;
  FUZZ_CHECK(parser.is_header_done(), "accepted a head the parser has not finished");
  const auto& msg = parser.get();
  namespace bhttp = boost::beast::http;
  size_t codings = msg.count(bhttp::field::transfer_encoding);
  FUZZ_CHECK(codings == 0 || (codings == 1 && EqualsIgnoreCase(msg[bhttp::field::transfer_encoding], "chunked") &&
                              msg.count(bhttp::field::content_length) == 0),
             "accepted a transfer coding");
  return 0;
}
