// The longest common subsequence of two line lists, two ways: the plain
// table, and the same table held as bit-vectors.
//
// In the bit-vector form row i of the table is kept as the word-array V_i
// whose bit j is 0 exactly when dp[i][j + 1] = dp[i][j] + 1 (the row steps
// up after column j). Row 0 is all ones; a row follows from the one above
// with one multi-word addition (Hyyro's formulation):
//   U = V & M(old line i),  V' = (V + U) | (V & ~M)
// where M(x) has bit j set when new line j equals x. A table cell is then a
// count of zero bits: dp[i][j] = zeros of V_i below bit j.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "base/check.h"
#include "delta/line_diff_detail.h"

namespace fernlow::delta::detail {

namespace {

constexpr uint32_t kNoLine = UINT32_MAX;

// dp[i][j] for one row of the bit table: the zeros of its words below bit
// j, from the zero counts of the whole words before (`before[w]` = zeros in
// words 0..w-1).
class BitRow {
 public:
  void Load(const uint64_t* words, size_t wordCount) {
    words_ = words;
    before_.resize(wordCount + 1);
    before_[0] = 0;
    for (size_t w = 0; w < wordCount; ++w) before_[w + 1] = before_[w] + std::popcount(~words[w]);
  }
  int64_t Cell(size_t j) const {
    const size_t w = j >> 6;
    const unsigned bit = j & 63;
    if (bit == 0) return before_[w];
    return before_[w] + std::popcount(~words_[w] & ((uint64_t{1} << bit) - 1));
  }

 private:
  const uint64_t* words_ = nullptr;
  std::vector<int64_t> before_;
};

}  // namespace

std::vector<std::vector<int32_t>> ComputeLCSTable(std::span<const std::string_view> oldLines,
                                                  std::span<const std::string_view> newLines) {
  const size_t n = oldLines.size(), m = newLines.size();
  std::vector<std::vector<int32_t>> dp(n + 1, std::vector<int32_t>(m + 1, 0));
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      dp[i][j] = oldLines[i - 1] == newLines[j - 1] ? dp[i - 1][j - 1] + 1 : std::max(dp[i - 1][j], dp[i][j - 1]);
    }
  }
  return dp;
}

LinePairs ComputeLCSWithTable(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines) {
  if (oldLines.empty() || newLines.empty()) return {};
  const auto dp = ComputeLCSTable(oldLines, newLines);
  LinePairs pairs;
  size_t i = oldLines.size(), j = newLines.size();
  while (i > 0 && j > 0) {
    if (oldLines[i - 1] == newLines[j - 1]) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (dp[i][j - 1] > dp[i - 1][j]) {
      --j;
    } else {
      --i;
    }
  }
  return {pairs.rbegin(), pairs.rend()};
}

LinePairs ComputeLCS(std::span<const std::string_view> oldLines, std::span<const std::string_view> newLines) {
  const size_t n = oldLines.size(), m = newLines.size();
  if (n == 0 || m == 0) return {};

  // Lines become numbers: equal lines, equal numbers. An old line that is
  // not among the new ones matches nothing.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(m);
  std::vector<uint32_t> newIds(m);
  for (size_t j = 0; j < m; ++j)
    newIds[j] = ids.try_emplace(newLines[j], static_cast<uint32_t>(ids.size())).first->second;
  std::vector<uint32_t> oldIds(n, kNoLine);
  for (size_t i = 0; i < n; ++i) {
    if (auto it = ids.find(oldLines[i]); it != ids.end()) oldIds[i] = it->second;
  }

  // Match vectors only for the lines both sides have.
  const size_t words = (m + 63) / 64;
  std::vector<uint32_t> slotOf(ids.size(), kNoLine);
  uint32_t slots = 0;
  for (uint32_t id : oldIds) {
    if (id != kNoLine && slotOf[id] == kNoLine) slotOf[id] = slots++;
  }
  std::vector<uint64_t> match(size_t{slots} * words, 0);
  for (size_t j = 0; j < m; ++j) {
    if (uint32_t slot = slotOf[newIds[j]]; slot != kNoLine) match[slot * words + (j >> 6)] |= uint64_t{1} << (j & 63);
  }

  // Rows 1..n; row 0 (all ones) is not stored.
  const std::vector<uint64_t> ones(words, ~uint64_t{0});
  std::vector<uint64_t> rows(n * words);
  auto row = [&](size_t i) -> const uint64_t* { return i == 0 ? ones.data() : rows.data() + (i - 1) * words; };
  for (size_t i = 1; i <= n; ++i) {
    const uint64_t* above = row(i - 1);
    uint64_t* cur = rows.data() + (i - 1) * words;
    if (oldIds[i - 1] == kNoLine) {
      std::copy(above, above + words, cur);
      continue;
    }
    const uint64_t* pm = match.data() + size_t{slotOf[oldIds[i - 1]]} * words;
    uint64_t carry = 0;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t v = above[w];
      const uint64_t u = v & pm[w];
      const uint64_t partial = v + u;
      const uint64_t sum = partial + carry;
      carry = static_cast<uint64_t>(partial < v) | static_cast<uint64_t>(sum < partial);
      cur[w] = sum | (v & ~pm[w]);
    }
  }

  // The walk of the plain table, reading cells from the two rows it is
  // between; each row's word counts are made once, when the walk reaches it.
  LinePairs pairs;
  size_t i = n, j = m;
  BitRow here, up;
  here.Load(row(i), words);
  up.Load(row(i - 1), words);
  auto moveUp = [&] {
    --i;
    std::swap(here, up);
    if (i > 0) up.Load(row(i - 1), words);
  };
  while (i > 0 && j > 0) {
    if (oldIds[i - 1] == newIds[j - 1]) {
      pairs.emplace_back(i - 1, j - 1);
      --j;
      moveUp();
    } else if (here.Cell(j - 1) > up.Cell(j)) {
      --j;
    } else {
      moveUp();
    }
  }
  return {pairs.rbegin(), pairs.rend()};
}

std::vector<LineRange> BuildRangesFromLCS(size_t oldCount, size_t newCount, const LinePairs& lcs, int64_t offset) {
  std::vector<LineRange> ranges;
  size_t oldIdx = 0, newIdx = 0;
  auto change = [&](size_t oldEnd, size_t newEnd) {
    // A change's delete goes before its insert, and both start where the
    // old text stops matching.
    const int64_t start = offset + static_cast<int64_t>(oldIdx);
    if (oldIdx < oldEnd) ranges.push_back({kOpDelete, oldIdx, oldEnd - oldIdx, start});
    if (newIdx < newEnd) ranges.push_back({kOpInsert, newIdx, newEnd - newIdx, start});
  };
  for (const auto& [oi, ni] : lcs) {
    // Pairs increase in both texts and lie within them, or the ranges
    // between them would be negative.
    FERNLOW_DCHECK(oi >= oldIdx && ni >= newIdx && oi < oldCount && ni < newCount);
    change(oi, ni);
    ranges.push_back({kOpEqual, oi, 1, offset + static_cast<int64_t>(oi)});
    oldIdx = oi + 1;
    newIdx = ni + 1;
  }
  change(oldCount, newCount);
  return ranges;
}

std::vector<TextDiffOp> BuildOpsFromLCS(std::span<const std::string_view> oldLines,
                                        std::span<const std::string_view> newLines, const LinePairs& lcs,
                                        int64_t offset) {
  std::vector<TextDiffOp> ops;
  for (const LineRange& range : BuildRangesFromLCS(oldLines.size(), newLines.size(), lcs, offset)) {
    const auto from = (range.Type == kOpInsert ? newLines : oldLines).subspan(range.First, range.Count);
    ops.push_back({std::string(range.Type), std::vector<std::string>(from.begin(), from.end()), range.Start});
  }
  return ops;
}

}  // namespace fernlow::delta::detail
