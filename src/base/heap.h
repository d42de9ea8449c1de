// Tuning of glibc's heap for a server of many threads, and giving its free
// memory back to the system.
//
// The process runs dozens of handler and I/O threads. Left alone, glibc
// gives each a heap arena and a cache of freed small blocks of its own, and
// both keep what a thread once took long after it is freed: resident memory
// then grows with how many threads have served a large reply, not with what
// the server holds.
//
// Thread-safety: TuneHeap must run first in main, before any other thread
// exists (it may replace the process image); ReleaseFreeHeap is safe from
// any thread.
#pragma once

namespace fernlow {

// Bounds the per-thread caches and the arenas. glibc reads the size of its
// per-thread caches only from the environment as a program starts, so when
// GLIBC_TUNABLES does not set it yet, the program is executed again with it
// set (same process, same arguments); if that fails, it runs on untuned.
void TuneHeap(char** argv);

// Returns the free pages inside the heap to the system (malloc_trim).
void ReleaseFreeHeap();

}  // namespace fernlow
