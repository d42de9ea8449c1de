// The bit-vector LCS against the plain table it stands for: on thousands of
// random line lists drawn from a few distinct lines, where equal-length
// subsequences abound and only the tie-break decides, both must give the
// same pairs and so the same operations. Sizes cross the 64-line word
// boundaries, where the bit-vector addition carries from word to word.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "delta/line_diff_detail.h"

namespace fernlow::delta::detail {
namespace {

const std::vector<std::string_view> kVocabulary = {"a", "b", "c", "d", "e", "f"};

std::vector<std::string_view> RandomLines(std::mt19937_64& random, size_t maxCount, size_t distinct) {
  std::vector<std::string_view> lines(std::uniform_int_distribution<size_t>(0, maxCount)(random));
  for (auto& line : lines) line = kVocabulary[random() % distinct];
  return lines;
}

std::vector<std::string> Describe(const std::vector<TextDiffOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::string text = op.Type + "@" + std::to_string(op.Start) + ":";
    for (const auto& line : op.Lines) text += line;
    out.push_back(text);
  }
  return out;
}

TEST(ComputeLCS, MatchesThePlainTableOnRandomInputs) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 4000; ++round) {
    const size_t maxCount = round % 20 == 0 ? 300 : 70;
    const size_t distinct = 1 + round % 4;
    const auto oldLines = RandomLines(random, maxCount, distinct);
    const auto newLines = RandomLines(random, maxCount, distinct);
    const LinePairs want = ComputeLCSWithTable(oldLines, newLines);
    const LinePairs got = ComputeLCS(oldLines, newLines);
    ASSERT_EQ(got, want) << "round " << round << ": " << oldLines.size() << " x " << newLines.size();

    if (!oldLines.empty() && !newLines.empty()) {
      ASSERT_EQ(static_cast<int32_t>(want.size()), ComputeLCSTable(oldLines, newLines).back().back());
    }
    for (const auto& [i, j] : got) ASSERT_EQ(oldLines[i], newLines[j]);
    ASSERT_EQ(Describe(CompactOps(BuildOpsFromLCS(oldLines, newLines, got, 3))),
              Describe(CompactOps(BuildOpsFromLCS(oldLines, newLines, want, 3))));
  }
}

TEST(ComputeLCS, LinesOnOneSideOnly) {
  const std::vector<std::string_view> oldLines = {"x", "a", "y", "b"};
  const std::vector<std::string_view> newLines = {"a", "z", "b", "w"};
  EXPECT_EQ(ComputeLCS(oldLines, newLines), (LinePairs{{1, 0}, {3, 2}}));
  EXPECT_EQ(ComputeLCS(oldLines, {}), LinePairs{});
  EXPECT_EQ(ComputeLCS({}, newLines), LinePairs{});
}

TEST(BuildOpsFromLCS, DeleteBeforeInsertAndStartsFromTheOffset) {
  const std::vector<std::string_view> oldLines = {"a", "b", "c", "d"};
  const std::vector<std::string_view> newLines = {"x", "b", "y", "z"};
  EXPECT_EQ(Describe(BuildOpsFromLCS(oldLines, newLines, {{1, 1}}, 10)),
            (std::vector<std::string>{"delete@10:a", "insert@10:x", "equal@11:b", "delete@12:cd", "insert@12:yz"}));
}

}  // namespace
}  // namespace fernlow::delta::detail
