// The compact forms of line operations against the plain ones they stand
// for: a diff computed as runs viewed in the two texts must be the diff of
// the texts split into lines, and a packed operation list must replay (or
// be refused) exactly as the same operations held as records.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "delta/line_diff.h"
#include "delta/line_diff_detail.h"

namespace fernlow::delta {
namespace {

const std::vector<std::string> kVocabulary = {"a", "b", "", "c\r", "dd"};

// A text of up to maxLines lines drawn from the vocabulary, with trailing
// line feeds (blank lines included) as often as not.
std::string RandomText(std::mt19937_64& random, size_t maxLines) {
  std::string out;
  const size_t count = std::uniform_int_distribution<size_t>(0, maxLines)(random);
  for (size_t i = 0; i < count; ++i) out += kVocabulary[random() % kVocabulary.size()] + "\n";
  if (!out.empty() && random() % 3 == 0) out.pop_back();
  return out;
}

// The diff as the lines of both texts, split into lists first, give it.
std::vector<TextDiffOp> ReferenceDiff(std::string_view oldText, std::string_view newText) {
  const std::vector<std::string_view> a = SplitLines(oldText), b = SplitLines(newText);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  auto lines = [](const std::vector<std::string_view>& from, size_t begin, size_t end) {
    return std::vector<std::string>(from.begin() + static_cast<ptrdiff_t>(begin),
                                    from.begin() + static_cast<ptrdiff_t>(end));
  };
  const std::span<const std::string_view> oldMiddle(a.data() + prefix, a.size() - prefix - suffix);
  const std::span<const std::string_view> newMiddle(b.data() + prefix, b.size() - prefix - suffix);
  std::vector<TextDiffOp> ops;
  if (prefix > 0) ops.push_back({"equal", lines(a, 0, prefix), 0});
  if (oldMiddle.size() > kMaxDiffLines || newMiddle.size() > kMaxDiffLines) {
    const auto start = static_cast<int64_t>(prefix);
    if (!oldMiddle.empty()) ops.push_back({"delete", lines(a, prefix, a.size() - suffix), start});
    if (!newMiddle.empty()) ops.push_back({"insert", lines(b, prefix, b.size() - suffix), start});
  } else {
    const auto pairs = detail::ComputeLCSWithTable(oldMiddle, newMiddle);
    for (auto& op : detail::BuildOpsFromLCS(oldMiddle, newMiddle, pairs, static_cast<int64_t>(prefix)))
      ops.push_back(std::move(op));
  }
  if (suffix > 0)
    ops.push_back({"equal", lines(a, a.size() - suffix, a.size()), static_cast<int64_t>(a.size() - suffix)});
  return CompactOps(std::move(ops));
}

// One line per operation, "type@start" and its lines, so that a failure
// shows both lists.
std::string Describe(const std::vector<TextDiffOp>& ops) {
  std::string out;
  for (const auto& op : ops) {
    out += op.Type + "@" + std::to_string(op.Start);
    for (const auto& line : op.Lines) out += " " + testing::PrintToString(line);
    out += "\n";
  }
  return out;
}

TEST(DiffLines, IsTheDiffOfTheTextsSplitIntoLines) {
  std::mt19937_64 random(5);
  for (int round = 0; round < 3000; ++round) {
    const size_t maxLines = round % 10 == 0 ? 120 : 12;
    const std::string a = RandomText(random, maxLines);
    // Mostly an edit of a, so that common heads and tails are long.
    std::string b = round % 4 == 0 ? RandomText(random, maxLines) : a;
    if (round % 4 != 0 && !b.empty()) {
      const size_t at = random() % b.size();
      b.insert(at, kVocabulary[random() % kVocabulary.size()] + "\n");
      if (random() % 2 == 0) b.erase(random() % b.size(), random() % 4);
    }
    ASSERT_EQ(Describe(ComputeTextDiff(a, b)), Describe(ReferenceDiff(a, b)))
        << testing::PrintToString(a) << " -> " << testing::PrintToString(b);
  }
  // Middles past the cut-off, with blank lines at their edges.
  std::string big = "\n";
  for (int i = 0; i < 10005; ++i) big += "x" + std::to_string(i) + "\n\n";
  for (const auto& [a, b] :
       {std::pair<std::string, std::string>{"h\n" + big + "t\n", "h\n\nt\n"}, {"h\n\nt", "h\n" + big + "t"}}) {
    ASSERT_EQ(Describe(ComputeTextDiff(a, b)), Describe(ReferenceDiff(a, b)));
  }
}

TEST(DiffLines, RunsAreViewsIntoTheTexts) {
  const std::string a = "keep\nold 1\nold 2\nsame\n", b = "keep\nnew\nsame\n";
  const auto runs = DiffLines(a, b);
  ASSERT_EQ(runs.size(), 4u);
  auto inside = [](std::string_view run, const std::string& text) {
    return run.data() >= text.data() && run.data() + run.size() <= text.data() + text.size();
  };
  EXPECT_EQ(runs[1].Type, kOpDelete);
  EXPECT_EQ(runs[1].Lines.Text, "old 1\nold 2");
  EXPECT_EQ(runs[1].Lines.Count, 2u);
  EXPECT_TRUE(inside(runs[1].Lines.Text, a));
  EXPECT_EQ(runs[2].Type, kOpInsert);
  EXPECT_TRUE(inside(runs[2].Lines.Text, b));
  for (size_t i : {0u, 3u}) EXPECT_TRUE(inside(runs[i].Lines.Text, a)) << i;
}

// The same operations packed as a request's decoding packs them.
TextDiffOpList Pack(const std::vector<TextDiffOp>& ops) {
  TextDiffOpList list;
  for (const auto& op : ops) {
    for (const auto& line : op.Lines) EXPECT_TRUE(list.AddLine(line));
    list.EndOp(op.Type, op.Start);
  }
  return list;
}

TEST(TextDiffOpList, ReplaysAsTheOperationsItPacks) {
  std::mt19937_64 random(9);
  const char* kTypes[] = {"equal", "delete", "insert", "replace", ""};
  for (int round = 0; round < 5000; ++round) {
    const std::string oldText = RandomText(random, 10);
    const std::vector<std::string_view> oldLines = SplitLines(oldText);
    std::vector<TextDiffOp> ops(random() % 6);
    for (auto& op : ops) {
      op.Type = kTypes[random() % (round % 5 == 0 ? 5 : 3)];
      op.Start = static_cast<int64_t>(random() % 12) - 1;
      for (size_t k = random() % 4; k > 0; --k) {
        const bool old = !oldLines.empty() && random() % 4 != 0;
        op.Lines.emplace_back(
            old ? oldLines[(static_cast<size_t>(std::max<int64_t>(op.Start, 0)) + k) % oldLines.size()]
                : kVocabulary[random() % kVocabulary.size()]);
      }
    }
    const auto want = ApplyTextDiff(oldText, ops);
    const auto got = ApplyTextDiff(oldText, Pack(ops));
    ASSERT_EQ(got.has_value(), want.has_value()) << round;
    if (want) {
      ASSERT_EQ(*got, *want) << round;
    } else {
      ASSERT_EQ(got.error().message, want.error().message) << round;
    }
  }
  // And a computed diff, packed, rebuilds its text.
  const std::string a = "a\n\nb\nc\n", b = "a\nx\n\nc\n";
  auto rebuilt = ApplyTextDiff(a, Pack(ComputeTextDiff(a, b)));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, b);
}

TEST(TextDiffOpList, BuildingDropsAndCloses) {
  TextDiffOpList list;
  ASSERT_TRUE(list.AddLine("dropped"));
  list.DropPendingLines();  // a later "lines" replaced these
  ASSERT_TRUE(list.AddLine("x"));
  ASSERT_TRUE(list.AddLine(""));
  list.EndOp("insert", 0);
  ASSERT_TRUE(list.AddLine("lines of an unknown type are not kept"));
  list.EndOp("replace", 4);
  ASSERT_TRUE(list.AddLine("after the list closed"));
  list.EndOp("insert", 0);
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.Type(0), "insert");
  ASSERT_EQ(list.LineCount(0), 2u);
  EXPECT_EQ(list.Line(0, 0), "x");
  EXPECT_EQ(list.Line(0, 1), "");
  EXPECT_EQ(list.Type(1), "replace");
  EXPECT_EQ(list.Start(1), 4);
  EXPECT_EQ(list.LineCount(1), 0u);
  auto applied = ApplyTextDiff("a\n", list);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "unknown diff op type: replace");
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

}  // namespace
}  // namespace fernlow::delta
