// The longest-common-subsequence step of the line diff, exposed so that the
// fast computation can be checked against the plain dynamic-programming
// table it replaces. Both take lines already split and return the same
// pairs for the same input. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "delta/line_diff.h"

namespace fernlow::delta::detail {

// (old line index, new line index) of each line of the common subsequence,
// in increasing order.
using LinePairs = std::vector<std::pair<size_t, size_t>>;

// The table: dp[i][j] is the length of the longest common subsequence of
// the first i old lines and the first j new lines; (n + 1) x (m + 1).
std::vector<std::vector<int32_t>> ComputeLCSTable(std::span<const std::string_view> oldLines,
                                                  std::span<const std::string_view> newLines);

// The subsequence read back from the full table, from the bottom-right
// corner: equal lines pair up; otherwise the walk moves left when the cell
// to the left is larger than the one above, and up in every other case.
LinePairs ComputeLCSWithTable(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines);

// The same subsequence, with the table computed row by row as bit-vectors
// (64 cells a word) and read back by the same walk: about n * m / 8 bytes
// instead of 4 * n * m.
LinePairs ComputeLCS(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines);

// An operation over lines [First, First + Count) of the old lines (equal,
// delete) or of the new ones (insert).
struct LineRange {
  std::string_view Type;
  size_t First = 0;
  size_t Count = 0;
  int64_t Start = 0;
};

// The operations for a middle section of oldCount and newCount lines whose
// first old line is line `offset` of the whole old text, in the order the
// pairs describe: for each change, its delete before its insert, then the
// pair's line as an equal of its own.
std::vector<LineRange> BuildRangesFromLCS(size_t oldCount, size_t newCount, const LinePairs& lcs, int64_t offset);

// The same operations with their lines copied.
std::vector<TextDiffOp> BuildOpsFromLCS(std::span<const std::string_view> oldLines,
                                        std::span<const std::string_view> newLines, const LinePairs& lcs,
                                        int64_t offset);

}  // namespace fernlow::delta::detail
