#pragma once
// Result buffers kept for reuse once Python frees the arrays over them: the
// pages of a fresh buffer each fault on first touch (the kernel zeroes them),
// and faults taken by the pool's threads at once queue on one another. Every
// result of a native step, window kernel or cross-section goes through here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace velmora_bind {
namespace py = pybind11;

class Spares {
public:
    // A buffer of at least `bytes`, 64-byte aligned: the one given back last
    // that holds them without being more than twice as large (its lines the
    // likeliest still in cache), else a new one with room to spare.
    static void* take(std::size_t bytes) {
        Spares& s = get();
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            for (auto it = s.free_.rbegin(); it != s.free_.rend(); ++it) {
                const std::size_t cap = capacity(*it);
                if (cap >= bytes && cap / 2 <= bytes) {
                    char* p = *it;
                    s.held_ -= cap;
                    s.free_.erase(std::next(it).base());
                    return p;
                }
            }
        }
        const std::size_t cap = (bytes + bytes / 4 + kRound - 1) / kRound * kRound;
        // a large buffer in huge pages where the system grants them: a few
        // faults instead of one per 4 KB page, and fewer TLB misses
        const bool huge = cap >= kHuge;
        const std::size_t align = huge ? kHuge : kHead;
        auto* raw = static_cast<char*>(std::aligned_alloc(align, (align + cap + align - 1) / align * align));
        if (raw == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        if (huge) madvise(raw, (align + cap + align - 1) / align * align, MADV_HUGEPAGE);
#endif
        // the capacity and where the allocation begins, just before the buffer
        char* buffer = raw + align;
        std::memcpy(buffer - kHead, &cap, sizeof cap);
        std::memcpy(buffer - kHead + sizeof cap, &raw, sizeof raw);
        return buffer;
    }

    // Takes back a buffer from take(); the oldest kept ones make room.
    static void give(void* p) {
        Spares& s = get();
        std::vector<char*> dropped;
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            s.free_.push_back(static_cast<char*>(p));
            s.held_ += capacity(static_cast<char*>(p));
            while (s.free_.size() > kMostKept || s.held_ > most_held()) {
                dropped.push_back(s.free_.front());
                s.held_ -= capacity(s.free_.front());
                s.free_.erase(s.free_.begin());
            }
        }
        for (char* q : dropped) std::free(allocation(q));
    }

private:
    static constexpr std::size_t kHead = 64;
    static constexpr std::size_t kRound = std::size_t{1} << 16;
    static constexpr std::size_t kMostKept = 128;

    // The bytes kept at most: an eighth of the memory, within [512 MB, 4 GB].
    // An evaluation over thousands of instruments and dates holds dozens of
    // results of tens of MB each; handing them back to the system between
    // evaluations would fault and zero their pages again each time.
    static std::size_t most_held() {
        static const std::size_t bytes = [] {
            const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
            const std::size_t memory = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * page : 0;
            return std::clamp(memory / 8, std::size_t{512} << 20, std::size_t{4096} << 20);
        }();
        return bytes;
    }

    static constexpr std::size_t kHuge = std::size_t{2} << 20;

    static std::size_t capacity(const char* p) {
        std::size_t cap;
        std::memcpy(&cap, p - kHead, sizeof cap);
        return cap;
    }
    static void* allocation(const char* p) {
        char* raw;
        std::memcpy(&raw, p - kHead + sizeof(std::size_t), sizeof raw);
        return raw;
    }
    // never destroyed: arrays may outlive the module's statics at exit
    static Spares& get() {
        static Spares* s = new Spares;
        return *s;
    }

    std::mutex mutex_;
    std::vector<char*> free_;
    std::size_t held_ = 0;
};

// A 1-D array of n values over a spare buffer.
template <class T>
py::array_t<T> spare_array(py::ssize_t n) {
    void* data = Spares::take(std::max<std::size_t>(1, static_cast<std::size_t>(n)) * sizeof(T));
    return py::array_t<T>({n}, {static_cast<py::ssize_t>(sizeof(T))}, static_cast<T*>(data),
                          py::capsule(data, &Spares::give));
}

// A rows x cols array of doubles stored column after column (as pandas keeps
// a frame's block) over a spare buffer.
inline py::array_t<double, py::array::f_style> by_column(py::ssize_t rows, py::ssize_t cols) {
    const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(rows * cols)) * sizeof(double);
    auto* data = static_cast<double*>(Spares::take(bytes));
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    return py::array_t<double, py::array::f_style>({rows, cols}, {item, rows * item}, data,
                                                   py::capsule(data, &Spares::give));
}

}  // namespace velmora_bind
