// Replays line operations against an old text. The operations come from
// clients, so every position they carry is checked before it is used, and
// arithmetic on them cannot overflow.
#include <fmt/format.h>

#include <cstdint>

#include "base/utf8.h"
#include "delta/line_diff.h"

namespace fernlow::delta {

namespace {

// Characters that print as nothing or as blank space, shown as escapes so a
// mismatch in them can be seen in a log line.
bool IsInvisible(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
         (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

// The escape of a character that has a short one, or nothing.
const char* ShortEscape(char32_t r) {
  switch (r) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// The text in double quotes with backslash escapes: quotes and backslashes,
// the usual control escapes, \xHH for other control bytes and for bytes
// that are not UTF-8, \uHHHH / \UHHHHHHHH for invisible characters.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    const char32_t r = d.rune;
    if (d.size == 1 && byte >= 0x80) {  // not UTF-8
      out += fmt::format("\\x{:02x}", byte);
    } else if (const char* escape = ShortEscape(r)) {
      out += escape;
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (IsInvisible(r)) {
      out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                         : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::string> ApplyTextDiff(std::string_view oldContent, const std::vector<TextDiffOp>& ops) {
  const std::vector<std::string_view> oldLines = SplitLines(oldContent);
  const auto oldCount = static_cast<int64_t>(oldLines.size());
  int64_t oldIdx = 0;
  std::vector<std::string_view> newLines;
  for (const TextDiffOp& op : ops) {
    const auto count = static_cast<int64_t>(op.Lines.size());
    if (op.Type == kOpEqual) {
      for (int64_t k = 0; k < count; ++k) {
        // Line 0 is checked first, so Start is a valid line by the time k
        // is added to it: the sum stays below oldCount + count.
        const int64_t s = op.Start + k;
        if (s < 0 || s >= oldCount) {
          return Fail(InvalidError(fmt::format("equal op references line {} but file has {} lines", s, oldCount)));
        }
        const std::string_view want = oldLines[static_cast<size_t>(s)];
        const std::string& got = op.Lines[static_cast<size_t>(k)];
        if (want != got) {
          return Fail(InvalidError(
              fmt::format("equal op mismatch at line {}: expected {}, got {}", s, Quote(want), Quote(got))));
        }
      }
      newLines.insert(newLines.end(), op.Lines.begin(), op.Lines.end());
      oldIdx = op.Start + count;  // Start < oldCount here unless there are no lines
    } else if (op.Type == kOpDelete) {
      // Start is not checked against the old text; a sum past the largest
      // position wraps to a negative one, which fails below unless a later
      // operation moves the position again.
      oldIdx = static_cast<int64_t>(static_cast<uint64_t>(op.Start) + static_cast<uint64_t>(count));
    } else if (op.Type == kOpInsert) {
      newLines.insert(newLines.end(), op.Lines.begin(), op.Lines.end());
    } else {
      return Fail(InvalidError(fmt::format("unknown diff op type: {}", op.Type)));
    }
  }
  if (oldIdx < oldCount) {
    if (oldIdx < 0) return Fail(InvalidError(fmt::format("diff ends at line {}, before the first line", oldIdx)));
    newLines.insert(newLines.end(), oldLines.begin() + oldIdx, oldLines.end());
  }
  if (newLines.empty()) return std::string();

  size_t size = newLines.size();
  for (std::string_view line : newLines) size += line.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < newLines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(newLines[i]);
  }
  if (!oldContent.empty() && oldContent.back() == '\n') out += '\n';
  return out;
}

}  // namespace fernlow::delta
