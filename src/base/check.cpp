/*
 * Logs where and which check failed, then aborts; logging comes first because abort never returns.
 */
#include "base/check.h"

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace fernlow::detail {

void DcheckFailed(const char* file, int line, const char* condition) {
  LogLine(std::string(file) + ":" + std::to_string(line) + ": check failed: " + condition);
  std::abort();
}

}  // namespace fernlow::detail
