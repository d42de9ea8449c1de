#include "trash/restored_copy.h"

#include <vector>

namespace fernlow::trash {

namespace {

// Lexical clean-up of a slash-separated path: empty and "." segments
// dropped, ".." taking back the segment before it (at the root it is
// dropped, in a relative path with nothing to take back it stays), no
// trailing "/"; "." for an empty relative result, "/" for an empty rooted one.
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Everything before the last "/", cleaned: "/docs" for "/docs/a.pdf", "/"
// for "/a.pdf", "." for "a.pdf".
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace

RestoredCopy RestoredCopyOf(std::string_view name, std::string_view path) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string copyName = std::string(stem) + " (restored)" + std::string(ext);

  std::string dir = DirOf(path);
  std::string copyPath;
  if (dir == ".") {
    copyPath = copyName;
  } else if (dir == "/") {
    copyPath = "/" + copyName;
  } else {
    copyPath = dir + "/" + copyName;
  }
  return RestoredCopy{std::move(copyName), std::move(copyPath)};
}

}  // namespace fernlow::trash
