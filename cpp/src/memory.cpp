#include "velmora/memory.hpp"

#include "velmora/platform.hpp"

#if VELMORA_LINUX_ROAD
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>
#endif

namespace velmora::memory {

#if VELMORA_LINUX_ROAD

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Read when the module loads: no thread ever waits for another to read it.
const std::size_t page_bytes = [] {
    const long size = sysconf(_SC_PAGE_SIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
}();

// The number a cgroup file holds, or kNone for "max", a missing file or
// anything else (cgroup v1 writes a no-limit as a huge number, which stays
// above every other bound).
std::size_t read_bytes(const std::string& path) {
    std::ifstream in(path);
    unsigned long long value = 0;
    if (!(in >> value)) return kNone;
    return value >= kNone ? kNone : static_cast<std::size_t>(value);
}

// The smallest limit in `file` of the cgroup at `path` (as /proc/self/cgroup
// names it) and of every cgroup above it, under a hierarchy mounted at
// `point` whose root is `root`.
std::size_t cgroup_limit(std::string path, const std::string& root, const std::string& point,
                         const std::string& file) {
    if (root != "/" && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/'))
        path.erase(0, root.size());
    std::size_t least = kNone;
    for (;;) {
        least = std::min(least, read_bytes(point + path + "/" + file));
        const std::size_t up = path.find_last_of('/');
        if (up == std::string::npos || path == "/") return least;
        path.erase(up);
    }
}

// The memory limit of this process's cgroups, v2 and v1 alike.
std::size_t cgroups() {
    std::string v2, v1;  // this process's cgroup in each hierarchy
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        if (line.compare(0, a, "0") == 0 && controllers == ",,") v2 = line.substr(b + 1);
        else if (controllers.find(",memory,") != std::string::npos) v1 = line.substr(b + 1);
    }
    std::size_t least = kNone;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // id parent major:minor root point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
        const std::string& type = dash[1];
        const std::string options = "," + dash[3] + ",";
        if (type == "cgroup2" && !v2.empty())
            least = std::min(least, cgroup_limit(v2, f[3], f[4], "memory.max"));
        else if (type == "cgroup" && !v1.empty() && options.find(",memory,") != std::string::npos)
            least = std::min(least, cgroup_limit(v1, f[3], f[4], "memory.limit_in_bytes"));
    }
    return least;
}

// The address space RLIMIT_AS allows (what `ulimit -v` sets).
std::size_t address_space() {
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNone;
    return static_cast<std::size_t>(r.rlim_cur);
}

// The bytes mapped now (the first field of /proc/self/statm, in pages), or
// kNone; read without allocating.
std::size_t mapped() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kNone;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return kNone;
    std::size_t pages = 0;
    ssize_t i = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + static_cast<std::size_t>(text[i] - '0');
    return i > 0 ? pages * page_size() : kNone;
}

std::size_t physical() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? static_cast<std::size_t>(pages) * page_size() : kNone;
}

}  // namespace

std::size_t page_size() { return page_bytes; }

void* map(std::size_t bytes, std::size_t align, std::size_t offset, bool huge) {
    constexpr int kProt = PROT_READ | PROT_WRITE, kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
    const std::size_t page = page_size();
    // room to place the aligned pages anywhere, the rest unmapped at once;
    // where the address space has no such room, the pages as they come
    const std::size_t slack = align > page ? align - page : 0;
    void* got = mmap(nullptr, bytes + slack, kProt, kFlags, -1, 0);
    std::uintptr_t at;
    if (got != MAP_FAILED) {
        const auto start = reinterpret_cast<std::uintptr_t>(got);
        at = (start + offset + align - 1) / align * align - offset;
        if (at > start) munmap(got, at - start);
        if (start + slack > at) munmap(reinterpret_cast<void*>(at + bytes), start + slack - at);
    } else {
        if (slack == 0) return nullptr;
        got = mmap(nullptr, bytes, kProt, kFlags, -1, 0);
        if (got == MAP_FAILED) return nullptr;
        at = reinterpret_cast<std::uintptr_t>(got);
    }
    auto* pages = reinterpret_cast<char*>(at);
#if defined(MADV_HUGEPAGE)
    if (huge) madvise(pages + offset, bytes - offset, MADV_HUGEPAGE);
#else
    (void)huge;
#endif
    return pages;
}

void unmap(void* pages, std::size_t bytes) { munmap(pages, bytes); }

std::size_t address_space_left() {
    const std::size_t most = address_space();
    if (most == kNone) return kNone;
    const std::size_t now = mapped();
    if (now == kNone) return kNone;
    return now < most ? most - now : 0;
}

std::size_t limit() {
    try {
        const std::size_t least = std::min({physical(), cgroups(), address_space()});
        return least == kNone ? 0 : least;
    } catch (const std::exception&) {  // out of memory while reading: nothing known
        return 0;
    }
}

#else

// The standard road asks the system for nothing: no pages of their own (every
// buffer comes from operator new) and no limits read.

std::size_t limit() { return 0; }

std::size_t address_space_left() { return static_cast<std::size_t>(-1); }

std::size_t page_size() { return 4096; }  // nominal: nothing is mapped

void* map(std::size_t, std::size_t, std::size_t, bool) { return nullptr; }

void unmap(void*, std::size_t) {}

#endif

}  // namespace velmora::memory
