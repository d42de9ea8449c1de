// Lock contracts the compiler checks: Clang's thread-safety attributes under
// short names. A member declared GUARDED_BY(mu_) may only be read or written
// with mu_ held, a function declared REQUIRES(mu_) only be called with it
// held, one declared EXCLUDES(mu_) only without it. Clang builds run the
// analysis (-Wthread-safety) and fail on a breach; under GCC the macros are
// empty. The lock types that carry the attributes are in base/mutex.h.
//
// Lambdas are analysed as functions of their own, holding nothing: a wait
// predicate that reads guarded state is written as a loop in the function
// that holds the lock (see CondVar).
#pragma once

#if defined(__clang__)
#define FERNLOW_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define FERNLOW_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks. `x` names the kind in diagnostics.
#define CAPABILITY(x) FERNLOW_THREAD_ATTRIBUTE(capability(x))
// On a class: its objects hold a lock for their lifetime (a guard).
#define SCOPED_CAPABILITY FERNLOW_THREAD_ATTRIBUTE(scoped_lockable)

// On data: accessed only with the lock held (shared for reads).
#define GUARDED_BY(x) FERNLOW_THREAD_ATTRIBUTE(guarded_by(x))
// On a pointer: what it points to is accessed only with the lock held.
#define PT_GUARDED_BY(x) FERNLOW_THREAD_ATTRIBUTE(pt_guarded_by(x))

// On a lock member: the order in which locks are taken (checked only with
// -Wthread-safety-beta, which the builds do not use).
#define ACQUIRED_BEFORE(...) FERNLOW_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) FERNLOW_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On a function: the caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) FERNLOW_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) FERNLOW_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define EXCLUDES(...) FERNLOW_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it takes or gives back the lock; without arguments, the
// object it is called on.
#define ACQUIRE(...) FERNLOW_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) FERNLOW_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) FERNLOW_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) FERNLOW_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) FERNLOW_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `x` (the first argument).
#define TRY_ACQUIRE(...) FERNLOW_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) FERNLOW_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))

// On a function: it returns only when the lock is held, so code after the
// call may treat it as held.
#define ASSERT_CAPABILITY(x) FERNLOW_THREAD_ATTRIBUTE(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) FERNLOW_THREAD_ATTRIBUTE(assert_shared_capability(x))

// On a function: it returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) FERNLOW_THREAD_ATTRIBUTE(lock_returned(x))

// On a function: not analysed. Every use says why the analysis cannot
// follow it.
#define NO_THREAD_SAFETY_ANALYSIS FERNLOW_THREAD_ATTRIBUTE(no_thread_safety_analysis)
