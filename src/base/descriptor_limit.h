// The process's bound on open file descriptors, raised at start-up to what
// the connection bound needs (every connection is a descriptor, and the
// database, the store and the log need some of their own).
#pragma once

#include <cstdint>

namespace fernlow {

struct DescriptorLimit {
  uint64_t wanted = 0;
  uint64_t got = 0;  // the soft limit in force afterwards
};

// Raises the soft limit towards `wanted`, as far as the hard limit allows;
// never lowers it.
DescriptorLimit RaiseDescriptorLimit(uint64_t wanted);

}  // namespace fernlow
