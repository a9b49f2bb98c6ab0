#pragma once
// A small process-wide pool of worker threads for loops over independent
// items (the segments of a panel, the dates of a cross-section). The calling
// thread works too; one loop runs at a time, further callers wait their turn.
#include <cstddef>
#include <functional>

namespace velmora::parallel {

// Number of threads a loop may use (workers plus the caller), at least 1.
int threads();

// Calls body(i) for every i in [0, n), spread over the pool when `work` (a
// rough count of elementary steps) is large enough to pay for it, otherwise
// in order on the calling thread (so also when called from inside a loop's
// body). body must not throw.
void for_each(std::ptrdiff_t n, std::ptrdiff_t work, const std::function<void(std::ptrdiff_t)>& body);

}  // namespace velmora::parallel
