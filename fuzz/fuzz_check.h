// A property check for fuzz targets: when a round trip or an invariant fails
// the input is as much a finding as a crash, so the target prints what was
// expected and aborts, and libFuzzer saves the input. Single-threaded use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fernlow::fuzz {

[[noreturn]] inline void failCheck(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n  %.*s\n", file, line, condition, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace fernlow::fuzz

// FUZZ_CHECK(condition, detail): detail is any std::string_view-convertible
// text shown when the condition is false.
#define FUZZ_CHECK(condition, detail)                                                       \
  do {                                                                                      \
    if (!(condition)) ::fernlow::fuzz::failCheck(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
