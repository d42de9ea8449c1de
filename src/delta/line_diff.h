// Line differences between two texts: the operations (keep, delete, insert
// lines) that turn an old text into a new one, and their replay against an
// old text. Lines are split at '\n' and compared byte for byte; a '\r'
// before the '\n' stays part of its line. The operations are fixed by a
// longest common subsequence with a set tie-break, so the same two texts
// always give the same list.
//
// The texts are never copied line by line: a diff's operations are runs of
// lines viewed inside the two texts (DiffLines), and operations to replay
// come either as records of their own (TextDiffOp, for callers that build
// them) or packed into one buffer as a client sends them (TextDiffOpList).
// Pure functions; thread-safe. A TextDiffOpList belongs to one thread.
#pragma once

#include <cstdint>
#include <deque>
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

// Consecutive lines of one text, viewed in it: the lines with the '\n's
// between them. The count tells one empty line from none.
struct LineRun {
  std::string_view Text;
  size_t Count = 0;
};

// The lines of a run, in order.
std::vector<std::string_view> SplitRun(const LineRun& run);

// The lines of a text, without their '\n'. Every trailing '\n' is dropped
// first, so "a\n\n" is one line; an empty text has none.
LineRun TextLines(std::string_view content);
std::vector<std::string_view> SplitLines(std::string_view content);

// One operation of a diff, its lines a run of the old text (equal, delete)
// or of the new one (insert), pointing into that text.
struct TextDiffRun {
  std::string_view Type;  // kOpEqual, kOpDelete or kOpInsert
  LineRun Lines;
  int64_t Start = 0;  // as TextDiffOp::Start
};

// The operations that turn the old text into the new one, in the new text's
// order, each run of one type joined into one operation; empty when neither
// text has a line. The runs point into both texts, which must outlive them.
std::vector<TextDiffRun> DiffLines(std::string_view oldContent, std::string_view newContent);

// The same operations with lines of their own.
std::vector<TextDiffOp> ComputeTextDiff(std::string_view oldContent, std::string_view newContent);

// Operations to replay, packed as they are read from a request: the lines
// of all of them in one buffer, each operation a type, a start and where
// its lines begin. Built one operation at a time: its lines, then EndOp
// with its type and start. Once an operation of another type than the
// three is added the list is closed and ignores what is added after it:
// replaying fails there, so what follows cannot matter.
class TextDiffOpList {
 public:
  // Adds a line to the operation being read; TooLarge past 4 GiB of lines.
  Status AddLine(std::string_view line);
  // Forgets the lines added since the last EndOp.
  void DropPendingLines();
  // Ends the operation being read, its lines those read since the last one.
  void EndOp(std::string_view type, int64_t start);
  void Clear();

  size_t Size() const { return ops_.size(); }
  bool Empty() const { return ops_.empty(); }
  std::string_view Type(size_t op) const;
  int64_t Start(size_t op) const { return ops_[op].start; }
  size_t LineCount(size_t op) const;
  std::string_view Line(size_t op, size_t k) const;

 private:
  enum class Kind : uint8_t { Equal, Delete, Insert, Other };
  struct Op {
    int64_t start;
    uint32_t firstLine;
    Kind kind;
  };

  size_t LineBegin(size_t line) const { return line == 0 ? 0 : lineEnds_[line - 1]; }

  // Lists of millions of entries grow block by block, never copied whole
  // into a buffer twice their size.
  std::string bytes_;              // every line, back to back
  std::deque<uint32_t> lineEnds_;  // where each line ends in bytes_
  std::deque<Op> ops_;
  uint32_t pendingFirstLine_ = 0;  // the first line of the operation being read
  std::string otherType_;          // the type of a closing operation
  bool closed_ = false;
};

// The new text that the operations describe against the old one. The result
// ends with '\n' exactly when the old text does. Fails (Invalid) when an
// "equal" operation does not match the old text or points outside it, for
// an unknown operation type, and when the operations end before the first
// old line; (TooLarge) for an old text of 4 GiB or more.
Result<std::string> ApplyTextDiff(std::string_view oldContent, const std::vector<TextDiffOp>& ops);
Result<std::string> ApplyTextDiff(std::string_view oldContent, const TextDiffOpList& ops);

// Joins each run of operations of the same type into the first of them.
std::vector<TextDiffOp> CompactOps(std::vector<TextDiffOp> ops);

}  // namespace fernlow::delta
