// The order of folder roles: "viewer" < "editor" < "owner". Every access
// check compares roles through these two functions, so that a text outside
// the vocabulary (the empty text of "no role", a typo in a caller) ranks
// below every real role instead of being compared as text. Pure functions;
// thread-safe.
#pragma once

#include <string_view>

#include "model/enums.h"

namespace fernlow::model {

// 3 for "owner", 2 for "editor", 1 for "viewer", 0 for any other text.
constexpr int RoleLevel(std::string_view role) {
  if (role == RoleOwner) return 3;
  if (role == RoleEditor) return 2;
  if (role == RoleViewer) return 1;
  return 0;
}

// True when `role` ranks at least as high as `required`. A requirement
// outside the vocabulary ranks 0 and is therefore met by every role.
constexpr bool HasPermission(std::string_view role, std::string_view required) {
  return RoleLevel(role) >= RoleLevel(required);
}

}  // namespace fernlow::model
