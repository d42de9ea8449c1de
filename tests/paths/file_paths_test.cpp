// The file path rules: which paths are refused and why, their stored form,
// their last element and their directory.
#include "paths/file_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace fernlow::paths {
namespace {

TEST(FilePathTest, ValidationTable) {
  struct Case {
    std::string path;
    std::string error;  // "" = accepted
  };
  const Case cases[] = {
      {"/docs/a.txt", ""},
      {"/a/./b", ""},
      {"/a//b", ""},
      // A path names a file, never the folder itself or a directory.
      {"", "path names no file"},
      {"/", "path names no file"},
      {"/./", "path names no file"},
      {"//.", "path names no file"},
      {"/a/", "path ends in '/'"},
      // Backslashes separate segments for some clients.
      {"/a\\b.txt", ""},
      {"/a\\..\\b", "path contains '..' traversal segment"},
      {"..\\x", "path contains '..' traversal segment"},
      {"/a/..\\", "path contains '..' traversal segment"},
      {"a/._x/b", ""},  // only the last element counts
      {"/a/..b/c..", ""},
      {"/a/../b", "path contains '..' traversal segment"},
      {"..", "path contains '..' traversal segment"},
      {"/a/..", "path contains '..' traversal segment"},
      {std::string("/a\0b", 4), "path contains null byte"},
      {std::string("/../\0", 5), "path contains null byte"},  // the NUL check comes first
      {"/x/Thumbs.db", "OS metadata file \"Thumbs.db\" is not allowed"},
      {"/.DS_Store", "OS metadata file \".DS_Store\" is not allowed"},
      {"desktop.INI", "OS metadata file \"desktop.INI\" is not allowed"},
      {"/dir/._x", "OS metadata file \"._x\" is not allowed"},
      {"/dir/thumbs.db/", "OS metadata file \"thumbs.db\" is not allowed"},  // trailing "/" dropped
      {"/._a\\b\"", "OS metadata file \"._a\\\\b\\\"\" is not allowed"},     // quoted with escapes
      {"/thumbs.db.txt", ""},
      // The text itself: UTF-8 without control characters, at most 4096 bytes.
      {"/caf\xc3\xa9/\xe2\x82\xac.txt", ""},
      {"/a\xff.txt", "path is not valid UTF-8"},
      {"/a\xc3.txt", "path is not valid UTF-8"},          // cut-off sequence
      {"/a\xc0\xaf.txt", "path is not valid UTF-8"},      // overlong "/"
      {"/a\xed\xa0\x80.txt", "path is not valid UTF-8"},  // surrogate
      {"/a\nb.txt", "path contains a control character"},
      {"/a\tb.txt", "path contains a control character"},
      {"/a\x1b[31m.txt", "path contains a control character"},
      {"/a\x7f.txt", "path contains a control character"},
      {"/a\xc2\x85.txt", "path contains a control character"},  // U+0085, a C1 line break
      {"/._a\n", "path contains a control character"},          // before the metadata rule
      {"/" + std::string(4095, 'a'), ""},
      {"/" + std::string(4096, 'a'), "path is longer than 4096 bytes"},
      {"/" + std::string(4096, '\xff'), "path is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    auto st = ValidateFilePath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.path << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.path;
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_EQ(st.error().kind, ErrorKind::Invalid);
    }
  }
}

TEST(FilePathTest, CanonicalFilePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.txt", "/a.txt"},
      {"/./a.txt", "/a.txt"},
      {"//a.txt", "/a.txt"},
      {"a.txt", "/a.txt"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/", "/a/b"},
      {"/", "/"},
      {"", "/"},
      {"/a/.b/c.", "/a/.b/c."},
  };
  for (const auto& [path, canonical] : cases) EXPECT_EQ(CanonicalFilePath(path), canonical) << path;
}

TEST(FilePathTest, BaseAndDir) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {
      {"/a.txt", "a.txt", "/"},
      {"/a/b.txt", "b.txt", "/a"},
      {"/a//b/./c.txt", "c.txt", "/a/b"},
      {"/a/b/", "b", "/a/b"},
      {"/", "/", "/"},
      {"", ".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathBase(c.path), c.base) << c.path;
    EXPECT_EQ(PathDir(c.path), c.dir) << c.path;
  }
}

}  // namespace
}  // namespace fernlow::paths
