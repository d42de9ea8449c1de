// Line diffs and their replay. The input holds an old text, a new text and
// a list of operations, each drawn from the fuzzed bytes.
// Checks: the diff of the two texts, applied to the old one, gives the new
// text's lines back, ending in a line feed exactly when the old text does
// (the only form of the new text an operation list can express); and any
// operation list, however its positions overflow or point outside the old
// text, is either applied or refused with an Invalid error, and the same
// once packed as a request's operations are.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "delta/line_diff.h"
#include "fuzz_check.h"

namespace {

using fernlow::delta::ApplyTextDiff;
using fernlow::delta::ComputeTextDiff;
using fernlow::delta::SplitLines;
using fernlow::delta::TextDiffOp;
using fernlow::delta::TextDiffOpList;

// What applying the diff of old and new to old gives: new's lines, with
// the old text's final line feed.
std::string Expressible(std::string_view oldText, std::string_view newText) {
  const auto lines = SplitLines(newText);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  if (!lines.empty() && !oldText.empty() && oldText.back() == '\n') out += '\n';
  return out;
}

int64_t Start(FuzzedDataProvider& in) {
  static constexpr int64_t kEdges[] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 1,
                                       std::numeric_limits<int64_t>::min(), -1};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return kEdges[in.ConsumeIntegralInRange<size_t>(0, 3)];
  return in.ConsumeIntegralInRange<int64_t>(-2, 40);
}

// Operations whose lines are mostly old lines, so that equal operations
// match often enough to get past their checks.
std::vector<TextDiffOp> Ops(FuzzedDataProvider& in, const std::vector<std::string_view>& oldLines) {
  static const char* const kTypes[] = {"equal", "delete", "insert", "replace"};
  std::vector<TextDiffOp> ops(in.ConsumeIntegralInRange<size_t>(0, 12));
  for (auto& op : ops) {
    op.Type = kTypes[in.ConsumeIntegralInRange<size_t>(0, 3)];
    op.Start = Start(in);
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
    size_t from =
        op.Start >= 0 && static_cast<uint64_t>(op.Start) < oldLines.size() ? static_cast<size_t>(op.Start) : 0;
    for (size_t k = 0; k < count; ++k) {
      if (!oldLines.empty() && in.ConsumeIntegralInRange<int>(0, 3) != 0) {
        op.Lines.emplace_back(oldLines[(from + k) % oldLines.size()]);
      } else {
        op.Lines.push_back(in.ConsumeRandomLengthString(8));
      }
    }
  }
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string oldText = in.ConsumeRandomLengthString(2048);
  const std::string newText = in.ConsumeRandomLengthString(2048);

  auto applied = ApplyTextDiff(oldText, ComputeTextDiff(oldText, newText));
  FUZZ_CHECK(applied.has_value(), "a computed diff was refused: " + applied.error().message);
  FUZZ_CHECK(*applied == Expressible(oldText, newText), "apply(diff(old, new), old) is not new");

  const auto ops = Ops(in, SplitLines(oldText));
  auto result = ApplyTextDiff(oldText, ops);
  if (!result) FUZZ_CHECK(result.error().IsInvalid(), result.error().message);

  // Packed as a request is read, the same operations replay the same.
  TextDiffOpList packed;
  for (const auto& op : ops) {
    for (const auto& line : op.Lines) FUZZ_CHECK(packed.AddLine(line).has_value(), "a line was refused");
    packed.EndOp(op.Type, op.Start);
  }
  auto again = ApplyTextDiff(oldText, packed);
  FUZZ_CHECK(again.has_value() == result.has_value(), "the packed operations replay otherwise");
  FUZZ_CHECK(result ? *again == *result : again.error().message == result.error().message,
             "the packed operations replay otherwise");
  return 0;
}
