/*
 * Turns two texts into line operations against the old one. Equal lines at both ends are set aside
 * first, so the costly longest-common-subsequence step sees only the middle, and its one-line
 * equal operations are merged at the end. Positions are zero-based lines of the old text, for
 * inserts too.
 */
#include "delta/line_diff.h"

#include <algorithm>
#include <span>

#include "delta/line_diff_detail.h"

namespace fernlow::delta {

namespace {

using Lines = std::span<const std::string_view>;

TextDiffOp MakeOp(std::string_view type, Lines lines, int64_t start) {
  return {std::string(type), std::vector<std::string>(lines.begin(), lines.end()), start};
}

}  // namespace

// Newlines at the end are dropped however many there are, while empty lines inside stay:
// "a\n\nb\n\n" gives a, an empty line and b, and newlines alone give no lines. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view content) {
  const size_t last = content.find_last_not_of('\n');
  if (last == std::string_view::npos) return {};
  content = content.substr(0, last + 1);
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  size_t begin = 0;
  for (;;) {
    const size_t end = content.find('\n', begin);
    if (end == std::string_view::npos) {
      lines.push_back(content.substr(begin));
      return lines;
    }
    lines.push_back(content.substr(begin, end - begin));
    begin = end + 1;
  }
}

std::vector<TextDiffOp> ComputeTextDiff(std::string_view oldContent, std::string_view newContent) {
  const std::vector<std::string_view> oldLines = SplitLines(oldContent);
  const std::vector<std::string_view> newLines = SplitLines(newContent);
  if (oldLines.empty() && newLines.empty()) return {};
  if (oldLines.empty()) return {MakeOp(kOpInsert, newLines, 0)};
  if (newLines.empty()) return {MakeOp(kOpDelete, oldLines, 0)};

  const size_t n = oldLines.size(), m = newLines.size();
  size_t prefix = 0;
  while (prefix < n && prefix < m && oldLines[prefix] == newLines[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix && oldLines[n - 1 - suffix] == newLines[m - 1 - suffix]) ++suffix;

  const Lines oldMiddle = Lines(oldLines).subspan(prefix, n - prefix - suffix);
  const Lines newMiddle = Lines(newLines).subspan(prefix, m - prefix - suffix);
  const auto prefixLen = static_cast<int64_t>(prefix);

  std::vector<TextDiffOp> ops;
  if (prefix > 0) ops.push_back(MakeOp(kOpEqual, Lines(oldLines).first(prefix), 0));
  if (oldMiddle.size() > kMaxDiffLines || newMiddle.size() > kMaxDiffLines) {
    // Too large to compare line by line: the whole middle is replaced.
    if (!oldMiddle.empty()) ops.push_back(MakeOp(kOpDelete, oldMiddle, prefixLen));
    if (!newMiddle.empty()) ops.push_back(MakeOp(kOpInsert, newMiddle, prefixLen));
  } else {
    auto middle = detail::BuildOpsFromLCS(oldMiddle, newMiddle, detail::ComputeLCS(oldMiddle, newMiddle), prefixLen);
    std::move(middle.begin(), middle.end(), std::back_inserter(ops));
  }
  if (suffix > 0) {
    ops.push_back(MakeOp(kOpEqual, Lines(oldLines).last(suffix), static_cast<int64_t>(n - suffix)));
  }
  return CompactOps(std::move(ops));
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
