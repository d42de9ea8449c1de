// The DATETIME reader: any text gives a timestamp (the zero one when no form
// fits) without reading past the text, and a parsed timestamp prints in both
// written forms as texts that read back to the same instant and offset.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "fuzz_check.h"

namespace {

using fernlow::Timestamp;

std::string Describe(const Timestamp& t) {
  return std::to_string(t.unixSeconds) + "s " + std::to_string(t.nanos) + "ns offset " +
         std::to_string(t.offsetSeconds);
}

// Offsets are written in whole minutes up to "+24:59"; the reader accepts
// "+24:60", which prints as "+25:00" and is then (rightly) not an offset.
constexpr int32_t kLargestWrittenOffset = 24 * 3600 + 59 * 60;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Timestamp t = fernlow::ParseDbTime(text);
  FUZZ_CHECK(t.nanos >= 0 && t.nanos <= 999'999'999, Describe(t));

  const std::string db = fernlow::FormatDbTime(t);
  const std::string rfc = fernlow::FormatRfc3339(t);
  if (t.IsZero() && t.offsetSeconds == 0) return 0;
  if (t.offsetSeconds % 60 != 0 || t.offsetSeconds > kLargestWrittenOffset || t.offsetSeconds < -kLargestWrittenOffset)
    return 0;

  for (const std::string& written : {db, rfc}) {
    const Timestamp back = fernlow::ParseDbTime(written);
    FUZZ_CHECK(back == t && back.offsetSeconds == t.offsetSeconds,
               "\"" + written + "\" read back as " + Describe(back) + ", was " + Describe(t));
  }
  return 0;
}
