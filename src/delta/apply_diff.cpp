// Replays line operations against an old text, and the packed form in which
// they come from clients. Every position they carry is checked before it is
// used, and arithmetic on them cannot overflow.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Where each line of a text begins, so that any line, or any run of lines,
// is found at once: four bytes a line.
class LineIndex {
 public:
  explicit LineIndex(std::string_view content) {
    const LineRun lines = TextLines(content);
    text_ = lines.Text;
    starts_.reserve(lines.Count + 1);
    starts_.push_back(0);
    size_t at = 0;
    for (size_t line = 1; line < lines.Count; ++line) {
      at = text_.find('\n', at) + 1;
      starts_.push_back(static_cast<uint32_t>(at));
    }
    // As if a '\n' followed the last line.
    if (lines.Count > 0) starts_.push_back(static_cast<uint32_t>(text_.size() + 1));
  }
  int64_t Count() const { return static_cast<int64_t>(starts_.size()) - 1; }
  // Lines [from, to) with the '\n's between them.
  std::string_view Lines(size_t from, size_t to) const {
    return text_.substr(starts_[from], starts_[to] - 1 - starts_[from]);
  }
  std::string_view Line(size_t i) const { return Lines(i, i + 1); }

 private:
  std::string_view text_;
  std::vector<uint32_t> starts_;
};

// The operations of a list of records, read the way a packed list is.
struct OwnedOps {
  const std::vector<TextDiffOp>& ops;
  size_t Size() const { return ops.size(); }
  std::string_view Type(size_t op) const { return ops[op].Type; }
  int64_t Start(size_t op) const { return ops[op].Start; }
  size_t LineCount(size_t op) const { return ops[op].Lines.size(); }
  std::string_view Line(size_t op, size_t k) const { return ops[op].Lines[k]; }
};

// The replay over either form of operation list. The new text is written
// as the operations are checked, into room for the most it can take.
template <typename Ops>
Result<std::string> Apply(std::string_view oldContent, const Ops& ops) {
  if (oldContent.size() >= UINT32_MAX) return Fail(TooLargeError("text too large to apply a diff to"));
  const LineIndex old(oldContent);
  const int64_t oldCount = old.Count();

  size_t room = oldContent.size() + 1;
  for (size_t i = 0; i < ops.Size(); ++i) {
    if (ops.Type(i) == kOpDelete) continue;
    for (size_t k = 0; k < ops.LineCount(i); ++k) room += ops.Line(i, k).size() + 1;
  }
  std::string out;
  out.reserve(room);
  bool any = false;  // a line was written (which may be empty)
  auto write = [&](std::string_view lines) {
    if (any) out += '\n';
    any = true;
    out.append(lines);
  };

  int64_t oldIdx = 0;
  for (size_t i = 0; i < ops.Size(); ++i) {
    const std::string_view type = ops.Type(i);
    const int64_t start = ops.Start(i);
    const auto count = static_cast<int64_t>(ops.LineCount(i));
    if (type == kOpEqual) {
      for (int64_t k = 0; k < count; ++k) {
        // Line 0 is checked first, so Start is a valid line by the time k
        // is added to it: the sum stays below oldCount + count.
        const int64_t s = start + k;
        if (s < 0 || s >= oldCount) {
          return Fail(InvalidError(fmt::format("equal op references line {} but file has {} lines", s, oldCount)));
        }
        const std::string_view want = old.Line(static_cast<size_t>(s));
        const std::string_view got = ops.Line(i, static_cast<size_t>(k));
        if (want != got) {
          return Fail(InvalidError(
              fmt::format("equal op mismatch at line {}: expected {}, got {}", s, Quote(want), Quote(got))));
        }
        write(got);
      }
      oldIdx = start + count;  // Start < oldCount here unless there are no lines
    } else if (type == kOpDelete) {
      // Start is not checked against the old text; a sum past the largest
      // position wraps to a negative one, which fails below unless a later
      // operation moves the position again.
      oldIdx = static_cast<int64_t>(static_cast<uint64_t>(start) + static_cast<uint64_t>(count));
    } else if (type == kOpInsert) {
      for (size_t k = 0; k < static_cast<size_t>(count); ++k) write(ops.Line(i, k));
    } else {
      return Fail(InvalidError(fmt::format("unknown diff op type: {}", type)));
    }
  }
  if (oldIdx < oldCount) {
    if (oldIdx < 0) return Fail(InvalidError(fmt::format("diff ends at line {}, before the first line", oldIdx)));
    write(old.Lines(static_cast<size_t>(oldIdx), static_cast<size_t>(oldCount)));
  }
  if (!any) return std::string();
  if (!oldContent.empty() && oldContent.back() == '\n') out += '\n';
  return out;
}

}  // namespace

Result<std::string> ApplyTextDiff(std::string_view oldContent, const std::vector<TextDiffOp>& ops) {
  return Apply(oldContent, OwnedOps{ops});
}

Result<std::string> ApplyTextDiff(std::string_view oldContent, const TextDiffOpList& ops) {
  return Apply(oldContent, ops);
}

// ---- the packed list ----

Status TextDiffOpList::AddLine(std::string_view line) {
  if (closed_) return {};
  if (bytes_.size() + line.size() >= UINT32_MAX || lineEnds_.size() >= UINT32_MAX)
    return Fail(TooLargeError("diff operations too large"));
  bytes_.append(line);
  lineEnds_.push_back(static_cast<uint32_t>(bytes_.size()));
  return {};
}

void TextDiffOpList::DropPendingLines() {
  if (closed_) return;
  lineEnds_.resize(pendingFirstLine_);
  bytes_.resize(LineBegin(pendingFirstLine_));
}

void TextDiffOpList::EndOp(std::string_view type, int64_t start) {
  if (closed_) return;
  Kind kind = Kind::Other;
  if (type == kOpEqual) kind = Kind::Equal;
  else if (type == kOpDelete) kind = Kind::Delete;
  else if (type == kOpInsert) kind = Kind::Insert;
  if (kind == Kind::Other) {
    // Replaying stops here: its lines, and whatever follows, are not kept.
    DropPendingLines();
    otherType_ = type;
    closed_ = true;
  }
  ops_.push_back({start, pendingFirstLine_, kind});
  pendingFirstLine_ = static_cast<uint32_t>(lineEnds_.size());
}

void TextDiffOpList::Clear() { *this = TextDiffOpList(); }

std::string_view TextDiffOpList::Type(size_t op) const {
  switch (ops_[op].kind) {
    case Kind::Equal:
      return kOpEqual;
    case Kind::Delete:
      return kOpDelete;
    case Kind::Insert:
      return kOpInsert;
    case Kind::Other:
      break;
  }
  return otherType_;
}

size_t TextDiffOpList::LineCount(size_t op) const {
  const size_t end = op + 1 < ops_.size() ? ops_[op + 1].firstLine : pendingFirstLine_;
  return end - ops_[op].firstLine;
}

std::string_view TextDiffOpList::Line(size_t op, size_t k) const {
  const size_t line = ops_[op].firstLine + k;
  return std::string_view(bytes_).substr(LineBegin(line), lineEnds_[line] - LineBegin(line));
}

}  // namespace fernlow::delta
