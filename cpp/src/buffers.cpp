#include "velmora/buffers.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "velmora/memory.hpp"

// Under AddressSanitizer what a buffer holds beyond the bytes handed out, and
// a whole buffer once given back, are poisoned: a kernel writing past its
// result, or into one Python has freed, is reported.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_POISON 1
#endif
#endif
#if !defined(VELMORA_POISON) && defined(__SANITIZE_ADDRESS__)
#define VELMORA_POISON 1
#endif
#if defined(VELMORA_POISON)
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#endif

namespace velmora::buffers {
namespace {

#if defined(VELMORA_POISON)
void poison(const char* bytes, std::size_t n) { ASAN_POISON_MEMORY_REGION(bytes, n); }
void unpoison(const char* bytes, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(bytes, n); }
// Unpoisoned for good, as the buffer goes back: the shadow's whole pages go
// back too (read again they are zero, that is unpoisoned), or a process that
// kept buffers would hold an eighth of their bytes in shadow.
void unpoison_released(const char* bytes, std::size_t n) {
    unpoison(bytes, n);
    std::size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    const std::size_t page = memory::page_size();
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bytes);
    const std::uintptr_t begin = ((at >> scale) + offset + page - 1) / page * page;
    const std::uintptr_t end = (((at + n) >> scale) + offset) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}
#else
void poison(const char*, std::size_t) {}
void unpoison(const char*, std::size_t) {}
void unpoison_released(const char*, std::size_t) {}
#endif

using Clock = std::chrono::steady_clock;

// Capacities are a quarter above the bytes asked, rounded up to a multiple
// of this (and so of the page size).
constexpr std::size_t kRound = std::size_t{1} << 16;

// From this capacity on a buffer lies in huge pages where the system grants
// them: a few faults instead of one per 4 KB page, and fewer TLB misses.
constexpr std::size_t kHuge = std::size_t{2} << 20;

// Buffers kept at most.
constexpr std::size_t kMostKept = 128;

// An evaluation over thousands of instruments and dates holds dozens of
// results of tens of MB each; handing them back to the system between
// evaluations would fault and zero their pages again each time. So an eighth
// of the memory the process may use is kept at most, at least kLeastHeld
// where that is no more than a quarter of it (a small limit leaves the rest to
// numpy and pandas), and kMostHeld at most.
constexpr std::size_t kLeastHeld = std::size_t{512} << 20;
constexpr std::size_t kMostHeld = std::size_t{4096} << 20;

// A buffer kept this long without being reused goes back to the system:
// within an evaluation, and from one evaluation to the next in a loop,
// buffers come back within milliseconds, while a process that has finished
// its evaluations should not hold their memory.
constexpr std::chrono::seconds kIdle{4};

// The bytes kept at most for a process that may use `memory` bytes (0: not known).
std::size_t most_held_of(std::size_t memory) {
    if (memory == 0) return kLeastHeld;
    return std::min(std::max(memory / 8, std::min(memory / 4, kLeastHeld)), kMostHeld);
}

// Before a buffer: its capacity, and the allocation it lies in when it came
// from operator new (null for pages of its own).
constexpr std::size_t kHead = 64;

struct Head {
    std::size_t capacity;
    char* allocation;
};
static_assert(sizeof(Head) <= kHead);

Head head_of(const char* buffer) {
    Head h;
    std::memcpy(&h, buffer - sizeof h, sizeof h);
    return h;
}

std::size_t capacity(const char* buffer) { return head_of(buffer).capacity; }

// A new buffer of `cap` bytes: pages of its own, which go back to the system
// the moment it is released, else (the address space full, or no such pages
// on the standard road) from operator new, whose allocator may hold freed
// memory; null when neither has it.
char* fresh(std::size_t cap) {
    const bool huge = cap >= kHuge;
    const std::size_t page = memory::page_size();
    char* buffer = nullptr;
    char* allocation = nullptr;
    if (auto* pages = static_cast<char*>(memory::map(page + cap, huge ? kHuge : page, page, huge))) {
        buffer = pages + page;
    } else if ((allocation = static_cast<char*>(::operator new(kHead + cap, std::align_val_t{kHead}, std::nothrow)))) {
        buffer = allocation + kHead;
    } else {
        return nullptr;
    }
    const Head h{cap, allocation};
    std::memcpy(buffer - sizeof h, &h, sizeof h);
    return buffer;
}

// Gives a buffer's memory back.
void release(char* buffer) {
    const Head h = head_of(buffer);
    unpoison_released(buffer, h.capacity);
    if (h.allocation != nullptr) {
        ::operator delete(h.allocation, std::align_val_t{kHead});
        return;
    }
    const std::size_t page = memory::page_size();
    memory::unmap(buffer - page, page + h.capacity);
}

// A buffer handed out for `bytes`: those usable, the rest poisoned.
char* handed_out(char* buffer, std::size_t bytes) {
    unpoison(buffer, bytes);
    poison(buffer + bytes, capacity(buffer) - bytes);
    return buffer;
}

struct Kept {
    char* buffer;
    Clock::time_point since;
};

// Nothing is allocated while the lock is held: an allocation refused there
// would give way (give_way(), the new-handler below) and wait for the lock.
class Store {
public:
    Store() { kept_.reserve(kMostKept + 1); }

    void* take(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
                const std::size_t cap = capacity(it->buffer);
                if (cap >= bytes && cap / 2 <= bytes) {
                    char* buffer = it->buffer;
                    held_ -= cap;
                    kept_.erase(std::next(it).base());
                    return handed_out(buffer, bytes);
                }
            }
        }
        const std::size_t cap = (bytes + bytes / 4 + kRound - 1) / kRound * kRound;
        char* buffer = fresh(cap);
        if (buffer == nullptr) {
            release_all();
            buffer = fresh(cap);
            if (buffer == nullptr) throw std::bad_alloc();
        }
        return handed_out(buffer, bytes);
    }

    void give(char* buffer) {
        poison(buffer, capacity(buffer));
        const std::size_t most = most_held();  // outside the lock: reading the limits allocates
        // Under an address-space limit no more is kept than the room still left
        // (this buffer and those kept are mapped): kept buffers hold at most half
        // of it, and allocations that cannot make them give way (Python's objects,
        // other libraries' malloc) are never the ones left without it.
        const std::size_t room = memory::address_space_left();
        char* dropped[kMostKept + 1];
        std::size_t n = 0;
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back({buffer, Clock::now()});  // within the capacity reserved
            held_ += capacity(buffer);
            while (kept_.size() > kMostKept || held_ > most || held_ > room) dropped[n++] = drop_oldest();
            if (kept_.size() == 1) start = wake_releasing();
        }
        if (start) start_releasing();
        for (std::size_t i = 0; i < n; ++i) release(dropped[i]);
    }

    Holding holding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {kept_.size(), held_, most_held_.load(std::memory_order_relaxed)};
    }

    void reset(std::size_t most) { release_all(most); }

    bool give_way() { return release_all() > 0; }

    // Fork handlers: the child gets the kept buffers in a consistent state,
    // with a lock and a condition of its own and no releasing thread yet.
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child() {
        new (&mutex_) std::mutex;  // the parent's stays locked, and unused
        new (&first_kept_) std::condition_variable;
        releasing_ = false;
    }

private:
    // The bytes kept at most, read from the limits when first needed and
    // again after the system refused memory (they may have changed).
    std::size_t most_held() {
        std::size_t most = most_held_.load(std::memory_order_relaxed);
        if (most == 0) {
            most = most_held_of(memory::limit());
            most_held_.store(most, std::memory_order_relaxed);
        }
        return most;
    }

    char* drop_oldest() {
        char* buffer = kept_.front().buffer;
        held_ -= capacity(buffer);
        kept_.erase(kept_.begin());
        return buffer;
    }

    // Every kept buffer goes back; the bytes kept at most become `most` (0:
    // read from the limits when next needed). Returns how many went back.
    // Allocates nothing: it runs when memory has run out.
    std::size_t release_all(std::size_t most = 0) {
        char* dropped[kMostKept];
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!kept_.empty()) dropped[n++] = drop_oldest();  // never more than kMostKept
            most_held_.store(most, std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < n; ++i) release(dropped[i]);
        return n;
    }

    // Called with the lock held when a buffer is kept in an empty store: wakes
    // the releasing thread; true when there is none yet, to be started (once
    // the lock is released) by start_releasing().
    bool wake_releasing() {
        if (releasing_) {
            first_kept_.notify_one();
            return false;
        }
        releasing_ = true;  // also when the system refuses a thread: buffers are then kept
        return true;
    }

    void start_releasing() {
        try {
            std::thread([this] { release_idle(); }).detach();
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }

    // The releasing thread: gives back the buffers kept for kIdle, the oldest
    // first, and sleeps until the next one is due (or one is kept).
    [[noreturn]] void release_idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (kept_.empty()) {
                first_kept_.wait(lock);
                continue;
            }
            const Clock::time_point due = kept_.front().since + kIdle;
            if (Clock::now() < due) {
                first_kept_.wait_until(lock, due);
                continue;
            }
            char* dropped[kMostKept];  // no allocation on this thread
            std::size_t n = 0;
            const Clock::time_point cut = Clock::now() - kIdle;
            while (n < kMostKept && !kept_.empty() && kept_.front().since <= cut) dropped[n++] = drop_oldest();
            lock.unlock();
            for (std::size_t i = 0; i < n; ++i) release(dropped[i]);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable first_kept_;
    std::vector<Kept> kept_;  // oldest first
    std::size_t held_ = 0;
    std::atomic<std::size_t> most_held_{0};  // 0: to be read
    bool releasing_ = false;                 // the releasing thread was started in this process
};

// Never destroyed: arrays may outlive the module's statics at exit, and the
// releasing thread runs until the process ends. Made when the module loads,
// so that no thread waits for another to make it.
Store* const store = new Store;

[[maybe_unused]] const int fork_handlers = ::pthread_atfork(
    [] { store->before_fork(); }, [] { store->after_fork_in_parent(); }, [] { store->after_fork_in_child(); });

// operator new gives way too, the core's own scratch and anything else of the
// process's C++: when the system refuses it, every kept buffer goes back and
// it asks once more; with nothing kept, the handler that was there before
// acts, or std::bad_alloc is thrown as without one.
std::new_handler earlier_new_handler = nullptr;

void give_way_to_new() {
    if (store->give_way()) return;
    if (earlier_new_handler != nullptr) {
        earlier_new_handler();
        return;
    }
    throw std::bad_alloc();
}

[[maybe_unused]] const bool new_gives_way = [] {
    earlier_new_handler = std::set_new_handler(&give_way_to_new);
    return true;
}();

}  // namespace

void* take(std::size_t bytes) { return store->take(bytes); }

void give(void* buffer) { store->give(static_cast<char*>(buffer)); }

Holding holding() { return store->holding(); }

void reset(std::size_t most) { store->reset(most); }

bool give_way() { return store->give_way(); }

}  // namespace velmora::buffers
