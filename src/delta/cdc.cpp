#include "delta/cdc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "delta/chunk_pipeline.h"

namespace fernlow::delta {

namespace {

constexpr std::array<uint64_t, 256> MakeGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x5A17;
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    entry = z ^ (z >> 31);
  }
  return table;
}

// Computed by the compiler: no start-up work and nothing to synchronise.
constexpr std::array<uint64_t, 256> kGear = MakeGearTable();

// The content is read into segments of this size, of which at most
// kSegmentCount are alive at once: being read, waiting to be cut, being
// cut, waiting to be hashed or being hashed. Small segments keep the two
// threads in step; the count keeps both busy.
constexpr size_t kSegmentSize = size_t{512} << 10;
constexpr size_t kSegmentCount = 8;

// The position of the first byte after which the low bits of the rolling
// hash selected by `mask` are all zero, or n when there is none; `hash`
// carries the rolling value from one call to the next (after a cut it is
// of no further use). The loop is the whole cost of cutting: one load, a
// shift-add and a test per byte.
size_t FindCut(const unsigned char* p, size_t n, uint64_t& hash, uint64_t mask) {
  uint64_t h = hash;
  size_t k = 0;
  // Unrolled by four, so that three bytes in four skip the loop's own
  // counting and bounds test.
  for (; k + 4 <= n; k += 4) {
    h = (h << 1) + kGear[p[k]];
    if ((h & mask) == 0) return k;
    h = (h << 1) + kGear[p[k + 1]];
    if ((h & mask) == 0) return k + 1;
    h = (h << 1) + kGear[p[k + 2]];
    if ((h & mask) == 0) return k + 2;
    h = (h << 1) + kGear[p[k + 3]];
    if ((h & mask) == 0) return k + 3;
  }
  for (; k < n; ++k) {
    h = (h << 1) + kGear[p[k]];
    if ((h & mask) == 0) return k;
  }
  hash = h;
  return n;
}

// Finds the cut points of a content fed to it in pieces of any size. The
// first MinChunk bytes of a chunk are skipped unhashed and the hash starts
// from zero after them, so every piece boundary is invisible to the result.
class GearCutter {
 public:
  explicit GearCutter(const CDCParams& params) : params_(params) {}

  // Appends to `ends` each position in the piece after which a chunk ends,
  // and its length to `lengths`.
  void Feed(const unsigned char* data, size_t n, std::vector<size_t>& ends, std::vector<int64_t>& lengths) {
    size_t pos = 0;
    while (pos < n) {
      const size_t left = n - pos;
      if (inChunk_ < params_.MinChunk) {
        const auto skip = std::min<size_t>(static_cast<size_t>(params_.MinChunk - inChunk_), left);
        inChunk_ += static_cast<int64_t>(skip);
        pos += skip;
        continue;
      }
      const bool beforeAverage = inChunk_ < params_.AvgChunk;
      const int64_t limit = beforeAverage ? params_.AvgChunk : params_.MaxChunk;
      const size_t span = std::min<size_t>(static_cast<size_t>(limit - inChunk_), left);
      const size_t k = FindCut(data + pos, span, hash_, beforeAverage ? params_.MaskS : params_.MaskL);
      if (k < span) {
        inChunk_ += static_cast<int64_t>(k + 1);
        pos += k + 1;
        EndChunk(pos, ends, lengths);
      } else {
        inChunk_ += static_cast<int64_t>(span);
        pos += span;
        if (inChunk_ == params_.MaxChunk) EndChunk(pos, ends, lengths);
      }
    }
  }

  // The bytes of the chunk still open: at the end of the content they are
  // the last chunk.
  int64_t Pending() const { return inChunk_; }

 private:
  void EndChunk(size_t pos, std::vector<size_t>& ends, std::vector<int64_t>& lengths) {
    ends.push_back(pos);
    lengths.push_back(inChunk_);
    inChunk_ = 0;
    hash_ = 0;
  }

  const CDCParams params_;
  int64_t inChunk_ = 0;
  uint64_t hash_ = 0;
};

}  // namespace

const std::array<uint64_t, 256>& GearTable() { return kGear; }

CDCParams CDCParamsFor(int64_t fileSize) {
  // The masks follow from the average size: with b the bit length of
  // avg - 1, b + 2 bits before the average and b - 2 bits after it.
  if (fileSize <= kSmallCDCFileSize) return {kMinCDCChunk, 131072, 524288, CdcMask(19), CdcMask(15)};
  return {kMinCDCChunk, 524288, 2097152, CdcMask(21), CdcMask(17)};
}

Result<CDCResult> FastCDC(ByteSource& reader, int64_t fileSize) {
  if (fileSize < 1 || fileSize > kMaxCDCFileSize) {
    return Fail(InvalidError(fmt::format("file size {} is out of range (max {} bytes)", fileSize, kMaxCDCFileSize)));
  }
  GearCutter cutter(CDCParamsFor(fileSize));
  std::vector<int64_t> lengths;
  ChunkPipeline pipeline(kSegmentSize, kSegmentCount);
  auto hashes = pipeline.Run(reader, [&](ContentSegment& segment) {
    cutter.Feed(reinterpret_cast<const unsigned char*>(segment.Data.get()), segment.Size, segment.Ends, lengths);
    if (segment.Last && cutter.Pending() > 0) {
      segment.Ends.push_back(segment.Size);
      lengths.push_back(cutter.Pending());
    }
  });
  if (!hashes) return Fail(WrapError("read file for CDC", hashes.error()));

  CDCResult result;
  result.TotalSize = fileSize;
  result.Chunks.reserve(lengths.size());
  int64_t offset = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    result.Chunks.push_back({offset, lengths[i], std::move((*hashes)[i])});
    offset += lengths[i];
  }
  return result;
}

}  // namespace fernlow::delta
