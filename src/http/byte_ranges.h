// The request headers that decide how much of a stored content a reply
// carries: Range (one range of the "bytes" unit), If-None-Match and
// If-Range, compared with the content's entity tag. Pure functions over
// header values; thread-safe.
//
// What is not understood is ignored, as HTTP allows: a Range value that
// does not parse, names another unit or asks for several ranges yields no
// range at all, and the whole content is sent. Numbers too large for 64
// bits are read as 2^64-1, which lies past the end of every content.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fernlow::http {

// One byte range as a request writes it: "first-last", "first-" (to the
// end) or "-suffix" (the last `suffix` bytes).
struct RangeSpec {
  std::optional<uint64_t> first;  // absent for a suffix range
  std::optional<uint64_t> last;   // absent for "first-" and for a suffix range
  uint64_t suffix = 0;            // a suffix range's length

  bool operator==(const RangeSpec&) const = default;
};

// The single range of a Range header value; nothing when the header is
// to be ignored: empty, malformed (blanks inside a range, signs, a last
// position before the first), of another unit, or asking for more than
// one range.
std::optional<RangeSpec> ParseRange(std::string_view value);

// Bytes first..last of a content, both included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;

  uint64_t Length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// What the range selects of a content of `length` bytes; nothing when it
// selects no byte (416): a first position at or past the end, a suffix of
// 0, any range of an empty content. A last position past the end stops at
// the end; a suffix longer than the content takes all of it.
std::optional<ByteRange> SelectRange(const RangeSpec& spec, uint64_t length);

// Whether an If-None-Match value matches the content whose entity tag is
// `etag` (quotes included), so that the client's copy is current (304):
// "*", or a list holding the tag, in its weak form W/"…" too (this header
// compares weakly). A list that stops parsing matches no further.
bool IfNoneMatchMatches(std::string_view value, std::string_view etag);

// Whether an If-Range value lets the range be sent: exactly the strong tag
// `etag`. A weak tag or a date (this server sends no Last-Modified) never
// matches, and the whole content is sent instead.
bool IfRangeMatches(std::string_view value, std::string_view etag);

}  // namespace fernlow::http
