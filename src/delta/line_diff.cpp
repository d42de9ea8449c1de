#include "delta/line_diff.h"

#include <algorithm>
#include <span>

#include "delta/line_diff_detail.h"

namespace fernlow::delta {

namespace {

// The start of the line that ends at `end` (exclusive: a '\n' or the end of
// the text follows it).
size_t LineStartBefore(std::string_view text, size_t end) {
  if (end == 0) return 0;
  const size_t newline = text.rfind('\n', end - 1);
  return newline == std::string_view::npos ? 0 : newline + 1;
}

// The run of `count` lines of `text` from byte `begin` to byte `end`
// (the end of its last line); none when count is 0.
LineRun RunOf(std::string_view text, size_t begin, size_t end, size_t count) {
  if (count == 0) return {};
  return {text.substr(begin, end - begin), count};
}

// Lines [first, first + count) of `lines`, which are viewed in `text`, as
// one run.
LineRun RunOfLines(std::string_view text, std::span<const std::string_view> lines, size_t first, size_t count) {
  const auto begin = static_cast<size_t>(lines[first].data() - text.data());
  const std::string_view tail = lines[first + count - 1];
  const auto end = static_cast<size_t>(tail.data() - text.data()) + tail.size();
  return {text.substr(begin, end - begin), count};
}

// Adds a run after the others, joined to the last one when it has the same
// type and its lines follow the last one's in the same text.
void Append(std::vector<TextDiffRun>& runs, std::string_view type, LineRun lines, int64_t start) {
  if (lines.Count == 0) return;
  if (!runs.empty()) {
    TextDiffRun& last = runs.back();
    const std::string_view joined = last.Lines.Text;
    if (last.Type == type && joined.data() + joined.size() + 1 == lines.Text.data()) {
      last.Lines.Text = std::string_view(joined.data(), joined.size() + 1 + lines.Text.size());
      last.Lines.Count += lines.Count;
      return;
    }
  }
  runs.push_back({type, lines, start});
}

}  // namespace

std::vector<std::string_view> SplitRun(const LineRun& run) {
  std::vector<std::string_view> lines;
  lines.reserve(run.Count);
  size_t begin = 0;
  for (size_t i = 0; i < run.Count; ++i) {
    const size_t end = std::min(run.Text.find('\n', begin), run.Text.size());
    lines.push_back(run.Text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

LineRun TextLines(std::string_view content) {
  const size_t last = content.find_last_not_of('\n');
  if (last == std::string_view::npos) return {};
  content = content.substr(0, last + 1);
  return {content, static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1};
}

std::vector<std::string_view> SplitLines(std::string_view content) { return SplitRun(TextLines(content)); }

std::vector<TextDiffRun> DiffLines(std::string_view oldContent, std::string_view newContent) {
  const LineRun oldText = TextLines(oldContent), newText = TextLines(newContent);
  const std::string_view a = oldText.Text, b = newText.Text;
  const size_t n = oldText.Count, m = newText.Count;

  // The common leading lines; aStart and bStart are where line `prefix`
  // begins on each side (one past the end once a side runs out).
  size_t prefix = 0, aStart = 0, bStart = 0;
  while (prefix < n && prefix < m) {
    const size_t aEnd = std::min(a.find('\n', aStart), a.size());
    const size_t bEnd = std::min(b.find('\n', bStart), b.size());
    if (a.substr(aStart, aEnd - aStart) != b.substr(bStart, bEnd - bStart)) break;
    ++prefix;
    aStart = aEnd + 1;
    bStart = bEnd + 1;
  }
  // The common trailing lines among the rest; aSuffix and bSuffix are where
  // the first of them begins (one past the end when there are none).
  size_t suffix = 0, aSuffix = a.size() + 1, bSuffix = b.size() + 1;
  while (suffix < n - prefix && suffix < m - prefix) {
    const size_t aLine = LineStartBefore(a, aSuffix - 1), bLine = LineStartBefore(b, bSuffix - 1);
    if (a.substr(aLine, aSuffix - 1 - aLine) != b.substr(bLine, bSuffix - 1 - bLine)) break;
    ++suffix;
    aSuffix = aLine;
    bSuffix = bLine;
  }

  const auto prefixLen = static_cast<int64_t>(prefix);
  const size_t oldCount = n - prefix - suffix, newCount = m - prefix - suffix;
  const LineRun oldMiddle = RunOf(a, aStart, aSuffix - 1, oldCount);
  const LineRun newMiddle = RunOf(b, bStart, bSuffix - 1, newCount);

  std::vector<TextDiffRun> runs;
  Append(runs, kOpEqual, RunOf(a, 0, aStart - 1, prefix), 0);
  if (oldCount > kMaxDiffLines || newCount > kMaxDiffLines) {
    // Too large to compare line by line: the whole middle is replaced.
    Append(runs, kOpDelete, oldMiddle, prefixLen);
    Append(runs, kOpInsert, newMiddle, prefixLen);
  } else {
    const std::vector<std::string_view> oldLines = SplitRun(oldMiddle), newLines = SplitRun(newMiddle);
    const auto pairs = detail::ComputeLCS(oldLines, newLines);
    for (const detail::LineRange& range : detail::BuildRangesFromLCS(oldCount, newCount, pairs, prefixLen)) {
      const bool inserted = range.Type == kOpInsert;
      Append(runs, range.Type,
             RunOfLines(inserted ? newMiddle.Text : oldMiddle.Text, inserted ? newLines : oldLines, range.First,
                        range.Count),
             range.Start);
    }
  }
  Append(runs, kOpEqual, RunOf(a, aSuffix, a.size(), suffix), static_cast<int64_t>(n - suffix));
  return runs;
}

std::vector<TextDiffOp> ComputeTextDiff(std::string_view oldContent, std::string_view newContent) {
  std::vector<TextDiffOp> ops;
  for (const TextDiffRun& run : DiffLines(oldContent, newContent)) {
    const std::vector<std::string_view> lines = SplitRun(run.Lines);
    ops.push_back({std::string(run.Type), std::vector<std::string>(lines.begin(), lines.end()), run.Start});
  }
  return ops;
}

// A merged operation keeps the first Start and positions are not compared, so neighbours of one
// type must cover consecutive lines: equal at 2 and equal at 3 become equal at 2 with two lines.
std::vector<TextDiffOp> CompactOps(std::vector<TextDiffOp> ops) {
  std::vector<TextDiffOp> out;
  for (auto& op : ops) {
    if (!out.empty() && out.back().Type == op.Type) {
      auto& lines = out.back().Lines;
      std::move(op.Lines.begin(), op.Lines.end(), std::back_inserter(lines));
    } else {
      out.push_back(std::move(op));
    }
  }
  return out;
}

}  // namespace fernlow::delta
