// FERNLOW_DCHECK(condition): an invariant the code relies on, tested where
// a breach is looked for. In the sanitizer and fuzz builds (FERNLOW_DCHECK_ON,
// set by CMakeLists.txt) a false condition logs "<file>:<line>: check failed:
// <condition>" to standard error and aborts, so that the test or the fuzzer
// stops right there. Elsewhere the condition is compiled but not evaluated:
// it costs nothing and must not have effects the code needs. What the code
// does about a breach in the optimised build stays written next to the check.
//
// Thread-safe: a check reads what its condition reads.
#pragma once

namespace fernlow::detail {

[[noreturn]] void DcheckFailed(const char* file, int line, const char* condition);

}  // namespace fernlow::detail

#if defined(FERNLOW_DCHECK_ON)
#define FERNLOW_DCHECK(...) \
  ((__VA_ARGS__) ? static_cast<void>(0) : ::fernlow::detail::DcheckFailed(__FILE__, __LINE__, #__VA_ARGS__))
#else
#define FERNLOW_DCHECK(...) static_cast<void>(sizeof(static_cast<bool>(__VA_ARGS__)))
#endif
