// The " (restored)" name of a file restored onto an occupied path.
#include "trash/restored_copy.h"

#include <gtest/gtest.h>

namespace fernlow::trash {
namespace {

TEST(RestoredCopyTest, NameAndPath) {
  struct Case {
    const char* name;
    const char* path;
    const char* copyName;
    const char* copyPath;
  };
  const Case cases[] = {
      {"report.pdf", "/docs/report.pdf", "report (restored).pdf", "/docs/report (restored).pdf"},
      // The folder's top directory: one leading slash, not two.
      {"report.pdf", "/report.pdf", "report (restored).pdf", "/report (restored).pdf"},
      {"notes", "/notes", "notes (restored)", "/notes (restored)"},
      {"archive.tar.gz", "/a/b/archive.tar.gz", "archive.tar (restored).gz", "/a/b/archive.tar (restored).gz"},
      // The extension runs from the last "." on, even when it is the first character.
      {".bashrc", "/home/.bashrc", " (restored).bashrc", "/home/ (restored).bashrc"},
      {"trailing.", "/trailing.", "trailing (restored).", "/trailing (restored)."},
      // The directory is cleaned lexically; the name comes from `name`.
      {"z.txt", "/x//y/./old.txt", "z (restored).txt", "/x/y/z (restored).txt"},
      {"c.txt", "/a/../b/c.txt", "c (restored).txt", "/b/c (restored).txt"},
      {"c.txt", "/../c.txt", "c (restored).txt", "/c (restored).txt"},
      // A path without a directory part gives the name alone.
      {"plain.txt", "plain.txt", "plain (restored).txt", "plain (restored).txt"},
      {"rel.txt", "dir/rel.txt", "rel (restored).txt", "dir/rel (restored).txt"},
      {"up.txt", "../up.txt", "up (restored).txt", "../up (restored).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RestoredCopy copy = RestoredCopyOf(c.name, c.path);
    EXPECT_EQ(copy.Name, c.copyName);
    EXPECT_EQ(copy.Path, c.copyPath);
  }
}

}  // namespace
}  // namespace fernlow::trash
