// The chunking written the plain way, for comparison with the streaming one:
// the whole content in one buffer, the gear table from its own generator,
// the parameters from their own table, one position at a time. Shared by the
// chunking tests and the chunking fuzz target.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "delta/cdc.h"

namespace fernlow::testing {

// One SplitMix64 generator step.
inline uint64_t SplitMix64Next(uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::array<uint64_t, 256> ReferenceGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 23063;
  for (auto& entry : table) entry = SplitMix64Next(state);
  return table;
}

// The chunks of `content` for a declared size in range.
inline std::vector<delta::CDCChunk> ReferenceChunks(std::string_view content, int64_t fileSize) {
  static const std::array<uint64_t, 256> gear = ReferenceGearTable();
  const bool small = fileSize <= 10 * 1024 * 1024;
  const int64_t minChunk = 32768;
  const int64_t avgChunk = small ? 128 * 1024 : 512 * 1024;
  const int64_t maxChunk = small ? 512 * 1024 : 2 * 1024 * 1024;
  const uint64_t maskS = small ? 0x7FFFF : 0x1FFFFF;
  const uint64_t maskL = small ? 0x7FFF : 0x1FFFF;

  std::vector<delta::CDCChunk> chunks;
  const auto n = static_cast<int64_t>(content.size());
  int64_t offset = 0;
  while (offset < n) {
    const int64_t remaining = n - offset;
    int64_t length = remaining;
    if (remaining > minChunk) {
      const int64_t chunkMax = std::min(maxChunk, remaining);
      length = chunkMax;
      uint64_t hash = 0;
      for (int64_t i = minChunk; i < chunkMax; ++i) {
        hash = (hash << 1) + gear[static_cast<unsigned char>(content[static_cast<size_t>(offset + i)])];
        if ((hash & (i < avgChunk ? maskS : maskL)) == 0) {
          length = i + 1;
          break;
        }
      }
    }
    chunks.push_back(
        {offset, length, Sha256Hex(content.substr(static_cast<size_t>(offset), static_cast<size_t>(length)))});
    offset += length;
  }
  return chunks;
}

}  // namespace fernlow::testing
