/*
 * Runs three free functions over tables of inputs: one picks a strategy name from a size and a
 * text flag, the other two decide whether a media type or a path counts as text. The loops use
 * EXPECT macros, so a failing row prints its input and the rows after it still run. The tests
 * share no state.
 */
#include "delta/strategy.h"

#include <gtest/gtest.h>

namespace fernlow::delta {
namespace {

// The flag matters only below the threshold: 1048576 gives block_delta either way, while 1048575
// gives text_diff or full. A negative size is treated like a small one.
TEST(SelectDeltaStrategy, SizeFirstThenText) {
  const struct {
    int64_t size;
    bool isText;
    const char* want;
  } cases[] = {
      {1048576, true, "block_delta"},
      {1048576, false, "block_delta"},
      {INT64_MAX, false, "block_delta"},
      {1048575, true, "text_diff"},
      {1048575, false, "full"},
      {0, true, "text_diff"},
      {0, false, "full"},
      {-1, true, "text_diff"},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectDeltaStrategy(c.size, c.isText), c.want) << c.size << " " << c.isText;
}

// "text/" is matched as a prefix, so it passes even with nothing after it, but an application type
// must match whole: "application/jsonx" is refused.
TEST(IsTextMediaType, CutsParametersAndComparesCaseSensitively) {
  const struct {
    const char* type;
    bool want;
  } cases[] = {
      {"text/plain", true},
      {"text/plain; charset=utf-8", true},
      {"  text/html  ;q=1", true},
      {"text/", true},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/xml", true},
      {"application/javascript", true},
      {"application/yaml", true},
      {"application/x-yaml", true},
      {"TEXT/PLAIN", false},
      {"Application/JSON", false},
      {"application/jsonx", false},
      {"application/octet-stream", false},
      {"image/png", false},
      {"text", false},
      {"", false},
      {";text/plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTextMediaType(c.type), c.want) << c.type;
}

TEST(HasTextExtension, LastDotOfTheLastElementInAnyCase) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"notes.md", true},
      {"NOTES.MD", true},
      {"dir/main.Cpp", true},
      {"a.b/c.yaml", true},
      {"component.svelte", true},
      {"x.c", true},
      {"x.h", true},
      {"archive.tar.gz", false},
      {"dir.d/Makefile", false},
      {"Makefile", false},
      {"file.", false},
      {"photo.jpeg", false},
      {".md", true},
      {"", false},
      {"report.txt.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasTextExtension(c.path), c.want) << c.path;
  for (const char* ext :
       {".c",   ".h",   ".go",  ".js",   ".kt",   ".md",   ".py",   ".rb",   ".rs",   ".sh",    ".ts",
        ".cfg", ".cpp", ".css", ".csv",  ".htm",  ".ini",  ".jsx",  ".log",  ".sql",  ".tsx",   ".txt",
        ".vue", ".xml", ".yml", ".conf", ".java", ".json", ".html", ".toml", ".yaml", ".swift", ".svelte"}) {
    // The std::string is needed because two const char pointers cannot be added.
    EXPECT_TRUE(HasTextExtension(std::string("f") + ext)) << ext;
  }
}

}  // namespace
}  // namespace fernlow::delta
