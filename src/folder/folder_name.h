// The rules a folder name must meet before it becomes part of a path. Names
// are stored exactly as given, surrounding white space included; the rules
// look at the name with that white space removed. Pure; thread-safe.
#pragma once

#include <string_view>

#include "base/result.h"

namespace fernlow::folder {

inline constexpr size_t kMaxFolderNameBytes = 255;

// The first rule the name breaks, as an Invalid error:
//   empty                           "folder name cannot be empty"
//   "." or ".."                     "folder name cannot be . or .."
//   over 255 bytes                  "folder name too long (max 255 characters)"
//   / \ : * ? " | or a control      "folder name contains invalid characters"
//   character (NUL included)
Status ValidateFolderName(std::string_view name);

}  // namespace fernlow::folder
