/*
 * Pins down line-based text diffs from both ends: what operations two texts give, and what text
 * comes out when operations are applied to an old one. Most cases sit in tables whose expected
 * operation lists are written as short strings, which Describe produces from the real ones, while
 * Op builds by hand the lists fed to CompactOps and ApplyTextDiff. Starts are zero-based line
 * numbers in the old text, for inserts too. The round-trip tests at the end join the two halves,
 * feeding computed operations straight back into ApplyTextDiff, so a disagreement over positions
 * or final line feeds shows there.
 */
#include "delta/line_diff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fernlow::delta {
namespace {

// "type@start[line|line]" per operation, so that a failure shows the lists.
std::vector<std::string> Describe(const std::vector<TextDiffOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::string text = op.Type + "@" + std::to_string(op.Start) + "[";
    // The bar goes before every line but the first, so a blank first line still shows: "" and "a"
    // give "[|a]". A single blank line and no lines at all both give "[]".
    for (size_t i = 0; i < op.Lines.size(); ++i) text += (i ? "|" : "") + op.Lines[i];
    out.push_back(text + "]");
  }
  return out;
}

// The braces fill the operation's members in declaration order: type, lines, start.
TextDiffOp Op(std::string_view type, std::vector<std::string> lines, int64_t start) {
  return {std::string(type), std::move(lines), start};
}

// Numbers run from 0 and every line ends with a line feed, so a count of 10001 ends with number
// 10000 and more text can be appended directly.
std::string NumberedLines(const char* prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(SplitLines, DropsEveryTrailingLineFeedAndKeepsCarriageReturns) {
  const struct {
    std::string_view content;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {}},
      {"\n\n\n", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n\n", {"a"}},
      {"\na", {"", "a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"\r", {"\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.content), c.lines) << testing::PrintToString(c.content);
}

// An insert does not advance the old line number. In the swap case "c" is inserted at 1 and "b" is
// still equal at 1; the old "c" is then deleted at 2. Keeping "c" instead of "b" would match just
// as many lines, so this row fixes which of the two equally long answers is given.
TEST(ComputeTextDiff, Examples) {
  const struct {
    const char* name;
    std::string oldText, newText;
    std::vector<std::string> ops;
  } cases[] = {
      {"both empty", "", "", {}},
      {"only line feeds on both sides", "\n\n", "\n", {}},
      {"identical", "x\ny\nz\n", "x\ny\nz\n", {"equal@0[x|y|z]"}},
      {"only the final line feed differs", "a\nb\n", "a\nb", {"equal@0[a|b]"}},
      {"old text empty", "", "x\ny", {"insert@0[x|y]"}},
      {"old text only line feeds", "\n\n", "x\ny\n", {"insert@0[x|y]"}},
      {"new text empty", "a\nb\n", "", {"delete@0[a|b]"}},
      {"one line replaced", "a\nb\nc\n", "a\nx\nc\n", {"equal@0[a]", "delete@1[b]", "insert@1[x]", "equal@2[c]"}},
      {"two lines swapped: the tie-break picks the pairing",
       "a\nb\nc\nd\n",
       "a\nc\nb\nd\n",
       {"equal@0[a]", "insert@1[c]", "equal@1[b]", "delete@2[c]", "equal@3[d]"}},
      {"lines appended", "a\n", "a\nb\nc\n", {"equal@0[a]", "insert@1[b|c]"}},
      {"lines removed at the end", "a\nb\nc\n", "a\n", {"equal@0[a]", "delete@1[b|c]"}},
      {"carriage returns are part of the lines",
       "a\r\nb\r\nc\r\n",
       "a\r\nB\r\nc\r\n",
       {"equal@0[a\r]", "delete@1[b\r]", "insert@1[B\r]", "equal@2[c\r]"}},
      {"runs of equal lines are joined",
       "h\n1\n2\nx\n3\n4\nt\n",
       "h\n1\n2\ny\n3\n4\nt\n",
       {"equal@0[h|1|2]", "delete@3[x]", "insert@3[y]", "equal@4[3|4|t]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ComputeTextDiff(c.oldText, c.newText)), c.ops);
  }
}

TEST(ComputeTextDiff, MiddlesOverTenThousandLinesAreReplacedWhole) {
  // 10001 old lines against one new line between a common first and last
  // line: one delete and one insert, although "old 5" is common to both.
  const std::string oldText = "first\n" + NumberedLines("old ", 10001) + "last\n";
  const auto ops = ComputeTextDiff(oldText, "first\nold 5\nlast\n");
  // Must stop the test on failure, since the checks below index four operations.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(Describe({ops[0]}), std::vector<std::string>{"equal@0[first]"});
  EXPECT_EQ(ops[1].Type, "delete");
  EXPECT_EQ(ops[1].Start, 1);
  EXPECT_EQ(ops[1].Lines.size(), 10001u);
  EXPECT_EQ(Describe({ops[2]}), std::vector<std::string>{"insert@1[old 5]"});
  // "last" follows "first" and 10001 middle lines, so its old line number is 1 + 10001 = 10002.
  EXPECT_EQ(Describe({ops[3]}), std::vector<std::string>{"equal@10002[last]"});

  // At exactly 10000 lines the middle is still compared line by line.
  const std::string atLimit = "first\n" + NumberedLines("old ", 10000) + "last\n";
  const auto compared = ComputeTextDiff(atLimit, "first\nold 5\nlast\n");
  std::string after;
  for (int i = 6; i < 10000; ++i) after += (i > 6 ? "|old " : "old ") + std::to_string(i);
  EXPECT_EQ(Describe(compared),
            (std::vector<std::string>{"equal@0[first]", "delete@1[old 0|old 1|old 2|old 3|old 4]", "equal@6[old 5]",
                                      "delete@7[" + after + "]", "equal@10001[last]"}));
}

TEST(CompactOps, JoinsRunsOfTheSameTypeKeepingTheFirstStart) {
  // The insert of "y" starts at 9, not next to the one at 2, yet is joined to it: the type alone
  // decides, and the later start is dropped. The final equal stays apart because other types lie
  // between it and the first two.
  std::vector<TextDiffOp> ops = {Op("equal", {"a"}, 0),  Op("equal", {"b"}, 1),  Op("delete", {"c"}, 2),
                                 Op("insert", {"x"}, 2), Op("insert", {"y"}, 9), Op("equal", {"d"}, 3)};
  EXPECT_EQ(Describe(CompactOps(std::move(ops))),
            (std::vector<std::string>{"equal@0[a|b]", "delete@2[c]", "insert@2[x|y]", "equal@3[d]"}));
  EXPECT_TRUE(CompactOps({}).empty());
}

// The rows describe a position in the old text. An equal or delete moves it to its start plus its
// line count, an insert leaves it alone, and old lines from the final position on are appended. In
// the overflow row INT64_MAX + 2 wraps to a negative position, then the equal at 0 sets it to 1,
// so "b" is still appended.
TEST(ApplyTextDiff, Results) {
  const struct {
    const char* name;
    std::string oldText;
    std::vector<TextDiffOp> ops;
    std::string want;
  } cases[] = {
      {"no operations keep the old text", "a\nb\n", {}, "a\nb\n"},
      {"the final line feed follows the old text", "a\nb\n", {Op("equal", {"a", "b"}, 0)}, "a\nb\n"},
      {"an insert at the top comes before the whole old text", "a\nb\n", {Op("insert", {"x", "y"}, 0)}, "x\ny\na\nb\n"},
      {"one line replaced",
       "a\nb\nc",
       {Op("equal", {"a"}, 0), Op("delete", {"b"}, 1), Op("insert", {"x"}, 1)},
       "a\nx\nc"},
      {"deleted lines are not compared", "a\nb\n", {Op("delete", {"not b", "not c"}, 0)}, ""},
      {"lines skipped between operations are dropped",
       "a\nb\nc\nd",
       {Op("equal", {"a"}, 0), Op("equal", {"d"}, 3)},
       "a\nd"},
      {"an insert's start is ignored", "a\n", {Op("insert", {"x"}, -99)}, "x\na\n"},
      {"a delete past the end leaves nothing to append", "a\nb\n", {Op("delete", {}, 100)}, ""},
      {"an empty result has no line feed", "a\n", {Op("delete", {"a"}, 0)}, ""},
      {"an old text of line feeds has no lines", "\n\n", {Op("insert", {"x"}, 0)}, "x\n"},
      {"carriage returns survive",
       "a\r\nb\r\n",
       {Op("equal", {"a\r"}, 0), Op("insert", {"x\r"}, 1)},
       "a\r\nx\r\nb\r\n"},
      {"an overflowing delete wraps below zero, and a later equal moves the position back",
       "a\nb",
       {Op("delete", {"p", "q"}, INT64_MAX), Op("equal", {"a"}, 0)},
       "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyTextDiff(c.oldText, c.ops);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Every list is applied to the two lines "a" and "b". The last three rows fail because the
// position ends below zero: -5 + 1 is -4, INT64_MAX + 2 wraps negative, and an empty equal at -3
// stays at -3. Unlike the overflow row in Results, no later operation brings it back.
TEST(ApplyTextDiff, Errors) {
  const struct {
    const char* name;
    std::vector<TextDiffOp> ops;
    std::string message;  // empty: any message
  } cases[] = {
      {"equal past the last line", {Op("equal", {"a"}, 2)}, "equal op references line 2 but file has 2 lines"},
      {"equal running past the last line",
       {Op("equal", {"a", "b", "c"}, 0)},
       "equal op references line 2 but file has 2 lines"},
      {"equal at a negative line", {Op("equal", {"a"}, -1)}, "equal op references line -1 but file has 2 lines"},
      {"equal at the largest line number",
       {Op("equal", {"a", "b"}, INT64_MAX)},
       "equal op references line 9223372036854775807 but file has 2 lines"},
      {"equal at the smallest line number",
       {Op("equal", {"a"}, INT64_MIN)},
       "equal op references line -9223372036854775808 but file has 2 lines"},
      {"equal that does not match",
       {Op("equal", {"a", "x"}, 0)},
       R"(equal op mismatch at line 1: expected "b", got "x")"},
      {"mismatch texts are quoted with escapes",
       {Op("equal", {"t\tq\"\\\x01\xff\n\u00e9"}, 0)},
       R"(equal op mismatch at line 0: expected "a", got "t\tq\"\\\x01\xff\né")"},
      {"unknown type", {Op("replace", {"a"}, 0)}, "unknown diff op type: replace"},
      {"empty type", {Op("", {}, 0)}, "unknown diff op type: "},
      {"delete ending before the first line", {Op("delete", {"a"}, -5)}, ""},
      {"delete wrapping past the largest line number", {Op("delete", {"a", "b"}, INT64_MAX)}, ""},
      {"empty equal at a negative line", {Op("equal", {}, -3)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyTextDiff("a\nb\n", c.ops);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().IsInvalid());
    // Rows without a message still require a failure of the invalid kind; only the wording is left
    // open.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

// Random texts over a few distinct lines: the diff of a and b, applied to a,
// gives b back. That holds only when b ends the way the result will: the
// result's final line feed follows the old text, and trailing blank lines
// cannot be expressed. So b is either empty, or its lines (the last one not
// blank) followed by one line feed exactly when a ends with one.
TEST(TextDiffRoundTrip, ApplyingTheDiffGivesTheNewTextBack) {
  std::mt19937_64 random(42);
  // Few distinct lines make repeats, and so ties between pairings, common. The blank entry and the
  // one ending in a carriage return check that both survive inside a text.
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "", "delta\r", "epsilon"};
  auto text = [&](size_t maxLines, bool finalLineFeed) {
    const size_t count = std::uniform_int_distribution<size_t>(0, maxLines)(random);
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      std::string line = vocabulary[random() % vocabulary.size()];
      // A blank last line would be lost in splitting: "alpha" and a blank line with a final line
      // feed is "alpha\n\n", which splits into "alpha" alone and would come back as "alpha\n".
      if (i + 1 == count && line.empty()) line = "omega";
      out += line;
      if (i + 1 < count) out += '\n';
    }
    if (count > 0 && finalLineFeed) out += '\n';
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    // Every tenth round allows up to 200 lines; the short ones in between often give an empty text
    // on one side.
    const size_t maxLines = round % 10 == 0 ? 200 : 12;
    const bool lineFeed = random() % 2 == 0;
    const std::string a = text(maxLines, lineFeed);
    // An empty a has no final line feed even when lineFeed is true, so b must then have none
    // either. Otherwise "alpha\n" would come back as "alpha".
    const std::string b = text(maxLines, lineFeed && !a.empty());
    auto got = ApplyTextDiff(a, ComputeTextDiff(a, b));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(*got, b) << "a=" << testing::PrintToString(a);
  }
}

TEST(TextDiffRoundTrip, HoldsAboveTheCutOff) {
  const std::string a = "head\n" + NumberedLines("a ", 10001) + "tail\n";
  const std::string b = "head\n" + NumberedLines("b ", 20) + "tail\n";
  // Going both ways puts the 10001-line middle once on the old side and once on the new. The two
  // middles share no line, so only "head" and "tail" can be kept.
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    auto got = ApplyTextDiff(from, ComputeTextDiff(from, to));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, to);
  }
}

}  // namespace
}  // namespace fernlow::delta
