#pragma once
// Result buffers kept for reuse once freed: the pages of a fresh buffer each
// fault on first touch (the kernel zeroes them), and faults taken by the
// pool's threads at once queue on one another. What is kept stays within the
// memory the process may use, gives way to any allocation the system refuses
// (a buffer, operator new, and numpy's where give_way() is its allocator's
// fallback), and goes back to the system when it has not been reused for a
// few seconds.
#include <cstddef>

namespace velmora::buffers {

// A buffer of at least `bytes`, 64-byte aligned: the one given back last that
// holds them without being more than twice as large (its lines the likeliest
// still in cache), else a new one with room to spare. When the system grants
// no new one, every kept buffer goes back to it and it is asked once more;
// throws std::bad_alloc when that fails too.
void* take(std::size_t bytes);

// Takes back a buffer from take(), to be kept or given back to the system.
void give(void* buffer);

// For an allocation elsewhere (numpy's) that the system refused: every kept
// buffer goes back to it, as when take() is refused. Whether any was kept,
// that is, whether asking once more may be granted.
bool give_way();

// For tests: the buffers kept now, their bytes, and the bytes kept at most
// (0 until the limits are read, when a buffer is first kept).
struct Holding {
    std::size_t buffers;
    std::size_t bytes;
    std::size_t most;
};
Holding holding();

// For tests: gives every kept buffer back and keeps at most `most` bytes from
// then on (0: as many as the limits allow, read again when next needed).
void reset(std::size_t most);

}  // namespace velmora::buffers
