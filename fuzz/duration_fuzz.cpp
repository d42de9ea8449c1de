// Duration texts from configuration files: any input either parses or gives
// an Invalid error quoting it, and every duration prints as a text that
// parses back to the same value.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "fuzz_check.h"

namespace {

using fernlow::FormatDuration;
using fernlow::ParseDuration;
using std::chrono::nanoseconds;

void CheckRoundTrip(nanoseconds d) {
  const std::string text = FormatDuration(d);
  auto back = ParseDuration(text);
  FUZZ_CHECK(back.has_value(), "formatDuration gave an unreadable text: " + text);
  FUZZ_CHECK(*back == d, "round trip changed the value: " + text + " -> " + FormatDuration(*back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseDuration(text);
  if (parsed) {
    CheckRoundTrip(*parsed);
  } else {
    FUZZ_CHECK(parsed.error().IsInvalid(), parsed.error().message);
    FUZZ_CHECK(parsed.error().message.starts_with("time: "), parsed.error().message);
  }
  // The same bytes as a count of nanoseconds, to reach every printed form.
  if (size >= sizeof(int64_t)) {
    int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    CheckRoundTrip(nanoseconds{count});
  }
  return 0;
}
