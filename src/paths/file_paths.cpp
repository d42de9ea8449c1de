#include "paths/file_paths.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace fernlow::paths {

namespace {

// The OS metadata names, lower case.
constexpr std::array<std::string_view, 3> kOSMetadataFiles = {".ds_store", "thumbs.db", "desktop.ini"};

// The first failure of the path's text itself: valid UTF-8 throughout, and
// no C0 or C1 control character (NUL is told apart before) nor DEL, which
// could forge lines in logs and listings.
std::optional<std::string_view> TextFault(std::string_view path) {
  for (std::string_view rest = path; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    if (r.rune == kReplacementChar && r.size == 1) return "path is not valid UTF-8";
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return "path contains a control character";
    rest.remove_prefix(r.size);
  }
  return std::nullopt;
}

// A text double-quoted the way error messages show names: quotes and
// backslashes escaped, control characters and bytes that are not UTF-8 as
// escapes, other characters as they are.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (r.rune == kReplacementChar && r.size == 1 && b >= 0x80) {
      out += fmt::format("\\x{:02x}", b);
    } else if (r.rune == '"' || r.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (r.rune == '\n') {
      out += "\\n";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune < 0x20 || r.rune == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.rune));
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool IsOsMetadataFile(std::string_view name) {
  std::string lower = ToLowerUnicode(name);
  for (std::string_view m : kOSMetadataFiles) {
    if (lower == m) return true;
  }
  return lower.starts_with("._");
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view seg : parts) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

std::string CanonicalFilePath(std::string_view path) {
  std::string out;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (!seg.empty() && seg != ".") out.append("/").append(seg);
    start = slash + 1;
  }
  return out.empty() ? "/" : out;
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Status ValidateFilePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(InvalidError("path contains null byte"));
  if (path.size() > kMaxPathBytes)
    return Fail(InvalidError(fmt::format("path is longer than {} bytes", kMaxPathBytes)));
  if (auto fault = TextFault(path)) return Fail(InvalidError(std::string(*fault)));
  // A Windows client splits at backslashes too: ".." between them would
  // climb out of its sync root.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find_first_of("/\\", start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") {
      return Fail(InvalidError("path contains '..' traversal segment"));
    }
    start = slash + 1;
  }
  std::string base = PathBase(path);
  if (IsOsMetadataFile(base)) return Fail(InvalidError("OS metadata file " + Quoted(base) + " is not allowed"));
  // Stored paths name a file: something must be left once "." and empty
  // segments go, and a trailing "/" would name a folder.
  if (CanonicalFilePath(path) == "/") return Fail(InvalidError("path names no file"));
  if (path.ends_with('/')) return Fail(InvalidError("path ends in '/'"));
  return {};
}

}  // namespace fernlow::paths
