#include "base/check.h"

#include <gtest/gtest.h>

namespace fernlow {
namespace {

// The test build is a sanitizer build, where checks are on: a failed one
// stops the process naming the place and the condition. A build without
// them does not even evaluate the condition.
TEST(Dcheck, StopsOnAFalseConditionWhereChecksAreOn) {
  int evaluated = 0;
  FERNLOW_DCHECK(++evaluated == 1);
#if defined(FERNLOW_DCHECK_ON)
  EXPECT_EQ(evaluated, 1);
  EXPECT_DEATH(FERNLOW_DCHECK(evaluated > 1), R"(check_test\.cpp:[0-9]+: check failed: evaluated > 1)");
#else
  EXPECT_EQ(evaluated, 0);
  FERNLOW_DCHECK(evaluated > 1);
#endif
}

}  // namespace
}  // namespace fernlow
