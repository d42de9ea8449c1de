// The build identity shown by -version, the start-up line and /health. Both
// may be set at build time (-DFERNLOW_VERSION=..., -DFERNLOW_COMMIT=...).
#pragma once

#include <string_view>

#ifndef FERNLOW_VERSION
#define FERNLOW_VERSION "3.0"
#endif
#ifndef FERNLOW_COMMIT
#define FERNLOW_COMMIT "unknown"
#endif

namespace fernlow {
inline constexpr std::string_view kVersion = FERNLOW_VERSION;
inline constexpr std::string_view kCommit = FERNLOW_COMMIT;
}  // namespace fernlow
