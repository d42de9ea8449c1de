// Range, If-None-Match and If-Range values. The first 8 bytes of the input
// are a content's length (little-endian), the rest a header value. Checks:
// a parsed range written back in its own form parses to the same range;
// what it selects lies within the content and is never empty; a suffix
// ends at the last byte; a tag that If-Range lets through If-None-Match
// matches too, and a value that is exactly the tag matches both.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/byte_ranges.h"

namespace {

using namespace fernlow::http;

std::string Written(const RangeSpec& spec) {
  if (!spec.first) return "bytes=-" + std::to_string(spec.suffix);
  std::string out = "bytes=" + std::to_string(*spec.first) + "-";
  if (spec.last) out += std::to_string(*spec.last);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t length = 0;
  if (size >= 8) {
    std::memcpy(&length, data, 8);
    data += 8;
    size -= 8;
  }
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string shown(value);

  if (auto spec = ParseRange(value)) {
    FUZZ_CHECK(!spec->first || !spec->last || *spec->last >= *spec->first,
               "a last position before the first: " + shown);
    FUZZ_CHECK(ParseRange(Written(*spec)) == spec, "written back it reads otherwise: " + shown);
    if (auto range = SelectRange(*spec, length)) {
      FUZZ_CHECK(range->first <= range->last && range->last < length, "selected outside the content: " + shown);
      if (!spec->first) FUZZ_CHECK(range->last == length - 1, "a suffix that misses the end: " + shown);
      else FUZZ_CHECK(range->first == *spec->first, "selected from elsewhere: " + shown);
    } else {
      FUZZ_CHECK(length == 0 || (spec->first ? *spec->first >= length : spec->suffix == 0),
                 "a satisfiable range refused: " + shown);
    }
  }

  const std::string tag = "\"" + std::string(value.substr(0, value.find('"'))) + "\"";
  if (IfRangeMatches(value, tag))
    FUZZ_CHECK(IfNoneMatchMatches(value, tag), "If-Range but not If-None-Match: " + shown);
  FUZZ_CHECK(IfRangeMatches(tag, tag) && IfNoneMatchMatches(tag, tag), "the tag itself does not match: " + tag);
  FUZZ_CHECK(IfNoneMatchMatches("W/" + tag + ", " + shown, tag), "a list led by the weak tag does not match");
  return 0;
}
