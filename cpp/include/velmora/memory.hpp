#pragma once
// Memory from the system and what it lets this process use: the one place
// that asks (pages, cgroup files, resource limits, /proc). Linux's road; the
// standard road asks nothing (velmora/platform.hpp).
#include <cstddef>

namespace velmora::memory {

// The bytes this process may use at most: the smallest of the physical
// memory, the memory limit of its cgroup and of every cgroup above it (v1 or
// v2), and its address space limit (RLIMIT_AS); 0 when none can be read
// (always on the standard road).
std::size_t limit();

// The address space this process may still map under RLIMIT_AS (what
// `ulimit -v` sets): the limit less what is mapped now; SIZE_MAX when there is
// no such limit or it cannot be read (always on the standard road).
std::size_t address_space_left();

// The size of a page.
std::size_t page_size();

// Fresh zeroed pages, `bytes` of them (a multiple of the page size), whose
// address plus `offset` is a multiple of `align` (a power of two, the page
// size or more) where the address space has room for that, in huge pages
// from `offset` on where `huge` and the system grants them; nullptr when it
// grants none (always on the standard road). Unlike malloc's, they go back
// to the system, address space included, the moment they are unmapped.
void* map(std::size_t bytes, std::size_t align, std::size_t offset, bool huge);

// Gives back pages from map().
void unmap(void* pages, std::size_t bytes);

}  // namespace velmora::memory
