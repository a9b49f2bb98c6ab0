#pragma once
// A process-wide pool of worker threads for loops over independent items
// (the segments of a panel, the dates of a cross-section). A loop's caller
// works on its own items too; loops of several callers run at once, the
// workers helping the oldest first. A worker out of work looks for a new loop
// for a millisecond, yielding its CPU, before it sleeps; a caller done with
// its own items watches for the workers' last ones a moment before it sleeps.
// The pool lives until the process ends; a child forked once it had started
// runs its loops on the calling thread.
#include <cstddef>
#include <functional>

namespace velmora::parallel {

// The CPUs this process may run on (its affinity), at least 1.
int cpus();

// Sets the number of threads a loop may use (workers plus the caller) before
// the pool starts; by default, cpus(). Under an address-space limit the pool
// starts fewer where its workers would take more than a quarter of the room
// left (see parallel.cpp). Returns false, changing nothing, once
// the pool has started or when n < 1.
bool set_threads(int n);

// For tests: of the workers that start from now on, the first `allowed` find
// room to start and the others none (as when the address space is full), so
// the pool works with fewer threads; negative: every worker finds room again.
void refuse_starts(int allowed);

// Number of threads a loop may use (workers plus the caller), at least 1;
// starts the pool. 1 in a child forked once its parent's pool had started.
int threads();

// Items per task of a loop over n items that are cheap one by one: a few
// neighbouring items a task, a fixed number of tasks a thread or so; at least 1.
std::ptrdiff_t task_size(std::ptrdiff_t n);

// Registers a function each worker calls as it starts, before any loop: it
// touches the thread-local variables of a source file, so that a worker takes
// their storage then or does not start (see parallel.cpp). For static
// initialisers; returns true.
bool at_thread_start(void (*touch)());

// Takes v's thread-local storage on the calling thread (for those functions).
template <class T>
void touch(T& v) {
    [[maybe_unused]] T* volatile p = &v;
}

// Calls body(i) for every i in [0, n), spread over the pool when `work` (a
// rough count of elementary steps) is large enough to pay for it, otherwise
// in order on the calling thread (so also when called from inside a loop's
// body). The first exception of any item ends the loop: no item starts after
// it, and once every thread has left the loop it reaches the caller.
void for_each(std::ptrdiff_t n, std::ptrdiff_t work, const std::function<void(std::ptrdiff_t)>& body);

}  // namespace velmora::parallel
