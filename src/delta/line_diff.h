// Line differences between two texts: the operations (keep, delete, insert
// lines) that turn an old text into a new one, and their replay against an
// old text. Lines are split at '\n' and compared byte for byte; a '\r'
// before the '\n' stays part of its line. The operations are fixed by a
// longest common subsequence with a set tie-break, so the same two texts
// always give the same list. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fernlow::delta {

struct TextDiffOp {
  std::string Type;  // "equal", "delete" or "insert"
  std::vector<std::string> Lines;
  // The old line number the operation starts at; for an insert, the old
  // line where the change begins.
  int64_t Start = 0;
};

inline constexpr std::string_view kOpEqual = "equal";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpInsert = "insert";

// Middles of more lines than this on either side (after the common leading
// and trailing lines are set aside) are replaced whole rather than diffed.
inline constexpr size_t kMaxDiffLines = 10000;

// The lines of a text, without their '\n'. Every trailing '\n' is dropped
// first, so "a\n\n" is one line; an empty text has none.
std::vector<std::string_view> SplitLines(std::string_view content);

// The operations that turn the old text into the new one, in the new text's
// order; empty when neither text has a line.
std::vector<TextDiffOp> ComputeTextDiff(std::string_view oldContent, std::string_view newContent);

// The new text that the operations describe against the old one. The result
// ends with '\n' exactly when the old text does. Fails (Invalid) when an
// "equal" operation does not match the old text or points outside it, for
// an unknown operation type, and when the operations end before the first
// old line.
Result<std::string> ApplyTextDiff(std::string_view oldContent, const std::vector<TextDiffOp>& ops);

// Joins each run of operations of the same type into the first of them.
std::vector<TextDiffOp> CompactOps(std::vector<TextDiffOp> ops);

}  // namespace fernlow::delta
