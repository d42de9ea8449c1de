// The file paths of a folder: which paths a client may name, their stored
// form and their parts. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fernlow::paths {

// Refuses, first failure first: a NUL byte ("path contains null byte"),
// more than 4096 bytes ("path is longer than 4096 bytes"), bytes that are
// not UTF-8 ("path is not valid UTF-8"), another control character ("path
// contains a control character"), a ".." segment ("path contains '..'
// traversal segment", also between backslashes; "." and empty segments are
// fine, they are dropped from the stored form), a path that names no file
// ("path names no file": nothing left without them, as "/") or a folder
// ("path ends in '/'"), an OS metadata name as the last element ("OS
// metadata file "<name>" is not allowed", the name quoted with escapes).
// Errors are Invalid.
Status ValidateFilePath(std::string_view path);
inline constexpr size_t kMaxPathBytes = 4096;
// ".ds_store", "thumbs.db", "desktop.ini" in any letter case, and every name
// beginning with "._".
bool IsOsMetadataFile(std::string_view name);
// The last element: trailing "/" removed, "." for "", "/" for all slashes.
std::string PathBase(std::string_view path);
// A rooted path cleaned lexically: repeated "/" and "." segments dropped,
// ".." taking away the segment before it (never above the root), no
// trailing "/"; "/" when nothing is left.
std::string CleanPath(std::string_view path);
// The stored form of a file path: rooted, without "." or empty segments
// ("/./a.txt" and "//a.txt" are "/a.txt"); ".." is left as it is (paths
// that hold one are refused before); "/" when nothing is left.
std::string CanonicalFilePath(std::string_view path);
// All but the last element, cleaned ("/a//b/./c" → "/a/b"); "/" at the top.
std::string PathDir(std::string_view path);

}  // namespace fernlow::paths
