// Content-defined chunking of fuzzed contents read in fuzzed piece sizes.
// The input's bytes are stretched into a content of up to 1.6 MB (cuts
// only happen past 32 KiB, and the reader works in 512 KiB segments), either
// repeated as they are or mixed with a counter so the repeats differ.
// Checks: a declared size out of range is the Invalid error; otherwise the
// chunks are contiguous, cover every byte, respect the minimum and maximum
// sizes, and are exactly the chunks of the plain whole-buffer algorithm.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "delta/cdc.h"
#include "delta/cdc_reference.h"
#include "fuzz_check.h"
#include "support/piece_source.h"

namespace {

using fernlow::delta::CDCParamsFor;
using fernlow::delta::FastCDC;
using fernlow::delta::kMaxCDCFileSize;

int64_t DeclaredSize(FuzzedDataProvider& in, size_t contentSize) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return static_cast<int64_t>(contentSize);
    case 1:
      return in.ConsumeIntegralInRange<int64_t>(1, 10485760);
    case 2:
      return in.ConsumeIntegralInRange<int64_t>(10485761, kMaxCDCFileSize);
    case 3:
      return in.ConsumeIntegral<int64_t>();
    case 4:
      return 10485760 + in.ConsumeIntegralInRange<int64_t>(0, 1);
    default:
      return in.ConsumeIntegralInRange<int64_t>(-2, 1) + (in.ConsumeBool() ? kMaxCDCFileSize : 0);
  }
}

std::string Stretch(const std::string& seed, size_t size, bool mix) {
  std::string out(size, '\0');
  if (seed.empty()) return out;
  uint64_t state = 0;
  uint64_t noise = 0;
  for (size_t i = 0; i < size; ++i) {
    const size_t round = i / seed.size(), at = i % seed.size();
    if (mix && at == 0) noise = fernlow::testing::SplitMix64Next(state) + round;
    out[i] = static_cast<char>(seed[at] ^ (mix ? static_cast<char>(noise >> (8 * (at % 8))) : 0));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly contents of a few chunks; some that span several read segments.
  const size_t contentSize = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<size_t>(0, 1600000)
                                                                       : in.ConsumeIntegralInRange<size_t>(0, 200000);
  const bool mix = in.ConsumeBool();
  // Tiny pieces only for small contents, to keep each run short.
  const size_t piece = std::max(in.ConsumeIntegralInRange<size_t>(1, 300000), contentSize / 2048);
  const int64_t declared = DeclaredSize(in, contentSize);
  const std::string content = Stretch(in.ConsumeRemainingBytesAsString(), contentSize, mix);

  fernlow::testing::PieceSource source(content, piece);
  auto result = FastCDC(source, declared);
  if (declared < 1 || declared > kMaxCDCFileSize) {
    FUZZ_CHECK(!result && result.error().IsInvalid(), "an out-of-range declared size must be refused");
    return 0;
  }
  FUZZ_CHECK(result.has_value(), result.error().message);
  FUZZ_CHECK(result->TotalSize == declared, "TotalSize is the declared size");

  const auto params = CDCParamsFor(declared);
  int64_t offset = 0;
  for (size_t i = 0; i < result->Chunks.size(); ++i) {
    const auto& chunk = result->Chunks[i];
    FUZZ_CHECK(chunk.Offset == offset, "chunks are contiguous");
    FUZZ_CHECK(chunk.Length >= 1 && chunk.Length <= params.MaxChunk, "a chunk exceeds the maximum");
    if (i + 1 < result->Chunks.size()) FUZZ_CHECK(chunk.Length > params.MinChunk, "an inner chunk is too short");
    offset += chunk.Length;
  }
  FUZZ_CHECK(offset == static_cast<int64_t>(content.size()), "the chunks cover the content");

  const auto want = fernlow::testing::ReferenceChunks(content, declared);
  FUZZ_CHECK(want.size() == result->Chunks.size(), "chunk count differs from the whole-buffer algorithm");
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& got = result->Chunks[i];
    FUZZ_CHECK(got.Offset == want[i].Offset && got.Length == want[i].Length && got.Hash == want[i].Hash,
               "chunk " + std::to_string(i) + " differs from the whole-buffer algorithm");
  }
  return 0;
}
