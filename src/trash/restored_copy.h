// The name a restored file takes when its path is occupied: " (restored)"
// goes between the stem and the extension (the extension runs from the
// name's last "." on), and the path keeps its directory. A restore tries
// this name once; if it is taken too, the restore fails.
//
//   report.pdf at /docs/report.pdf  →  report (restored).pdf at /docs/report (restored).pdf
//   archive.tar.gz                  →  archive.tar (restored).gz
//   notes                           →  notes (restored)
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fernlow::trash {

struct RestoredCopy {
  std::string Name;
  std::string Path;
};

// The copy's name from `name`, and its path: the directory of `path`
// (cleaned lexically) joined with that name; a path without a directory
// gives the name alone.
RestoredCopy RestoredCopyOf(std::string_view name, std::string_view path);

}  // namespace fernlow::trash
