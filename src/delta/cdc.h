// Content-defined chunking: a content is cut where a rolling gear hash of its
// bytes hits a bit pattern, so that an edit moves only the cut points near
// it and the other chunks keep their hashes. The gear table, the masks and
// the sizes are fixed, so clients that cut the same way get the same chunk
// lists. Thread-safe: FastCDC keeps its state per call; the gear table is a
// constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/result.h"

namespace fernlow::delta {

struct CDCChunk {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Hash;  // SHA-256 of the chunk, lower-case hexadecimal
};

struct CDCResult {
  std::vector<CDCChunk> Chunks;
  int64_t TotalSize = 0;  // the declared size, not the bytes read
};

inline constexpr int64_t kMaxCDCFileSize = 1073741824;
// Declared sizes above this use the larger chunk parameters.
inline constexpr int64_t kSmallCDCFileSize = 10485760;
// Every chunk but the last is at least this long, whatever the size.
inline constexpr int64_t kMinCDCChunk = 32768;
// The most entries a chunk list from a client may have: twice the chunks of
// a cut of the largest content (kMaxCDCFileSize / kMinCDCChunk + 1), and as
// many as the parts of one multipart form, in which an upload sends them.
inline constexpr size_t kMaxCDCChunks = 65536;
static_assert(kMaxCDCChunks >= 2 * (kMaxCDCFileSize / kMinCDCChunk));

// The 256 gear values: the outputs of SplitMix64 from the state 0x5A17.
const std::array<uint64_t, 256>& GearTable();

// A run of `bits` one-bits at the low end of the word.
constexpr uint64_t CdcMask(int bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

struct CDCParams {
  int64_t MinChunk;
  int64_t AvgChunk;
  int64_t MaxChunk;
  uint64_t MaskS;  // tested before AvgChunk
  uint64_t MaskL;  // tested from AvgChunk on
};

// The parameters for a declared size (which must be in range).
CDCParams CDCParamsFor(int64_t fileSize);

// Cuts the content into chunks and hashes each. `fileSize` is the size the
// caller declares: it picks the parameters and is returned as TotalSize; the
// chunks cover the bytes actually read. The content is streamed, never held
// whole. Errors: Invalid "file size N is out of range (max M bytes)"; a read
// failure wrapped as "read file for CDC: <cause>".
Result<CDCResult> FastCDC(ByteSource& reader, int64_t fileSize);

}  // namespace fernlow::delta
