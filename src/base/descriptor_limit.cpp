/*
 * Reads the descriptor limit, raises its soft value when too low, and reports the result.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace fernlow {

DescriptorLimit RaiseDescriptorLimit(uint64_t wanted) {
  DescriptorLimit out{wanted, 0};
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return out;
  out.got = lim.rlim_cur;
  if (lim.rlim_cur >= wanted) return out;
  rlimit raised = lim;
  // Wanting 65536 under a hard limit of 4096 asks for 4096.
  raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, lim.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) out.got = raised.rlim_cur;
  return out;
}

}  // namespace fernlow
