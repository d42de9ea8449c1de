// The order of folder roles: the order of Role's enumerators, viewer <
// editor < owner, written nowhere else. Every access check compares roles
// through these functions. Pure functions; thread-safe.
#pragma once

#include <algorithm>

#include "model/enums.h"

namespace fernlow::model {

// True when `have` ranks at least as high as `need`.
constexpr bool HasPermission(Role have, Role need) { return have >= need; }

// The higher of two roles: what two grants on one folder give together.
constexpr Role Strongest(Role a, Role b) { return std::max(a, b); }

}  // namespace fernlow::model
