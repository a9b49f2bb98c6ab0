#include "velmora/parallel.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include "velmora/memory.hpp"
#include "velmora/platform.hpp"

#if VELMORA_LINUX_ROAD
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::parallel {
namespace {

// Steps of work that pay for one more thread: waking a worker costs tens of
// microseconds.
constexpr std::ptrdiff_t kMinWork = 1 << 15;

// How long a worker that ran out of work looks for a new loop before sleeping.
constexpr std::chrono::microseconds kLookFor{1000};

// How long a caller done with its own items watches for the workers' last
// ones before sleeping: about one item, and a sleeper wakes tens of
// microseconds late.
constexpr std::chrono::microseconds kWatchFor{200};

// A worker's stack. The kernels' deepest use is Eigen's temporaries of up to
// 128 KiB on the stack; their recursion (sorting, pairwise sums) takes a few
// KiB, and a sanitizer build's frames are a few times larger. The system's
// default (8 MiB a thread) would be most of what the pool adds to the
// process's address space.
constexpr std::size_t kStackSize = std::size_t{1} << 20;

// Address space a starting worker finds free before it takes its thread-local
// storage (see prepare()): far more than that storage and the first blocks of
// its allocator need.
constexpr std::size_t kStartRoom = std::size_t{1} << 20;

// The address space glibc's malloc reserves for a thread's arena as the
// thread first allocates (HEAP_MAX_SIZE: twice the largest mmap threshold),
// while arenas are fewer than its limit; other allocators reserve none.
#if defined(__GLIBC__)
constexpr std::size_t kArena = 2 * 4 * 1024 * 1024 * sizeof(long);
#else
constexpr std::size_t kArena = 0;
#endif

// Under an address-space limit, the pool's workers take at most this share
// of the room left when it starts (see fitting()).
constexpr std::size_t kRoomShare = 4;

// Tries at the pool's mutex before sleeping on it: its holders keep it for a
// few instructions, and threads put to sleep on it wake one after the other.
constexpr int kTries = 256;

// Tasks per thread of a loop over many cheap items (task_size()): a task
// takes a few neighbouring items, so their data stays together, and there
// are enough tasks that a thread held up by other work holds up little.
constexpr std::ptrdiff_t kTasksPerThread = 16;

// The pool's start state once a thread has claimed it (see pool()); before,
// the state is the number of threads chosen, never negative.
constexpr int kStarting = -1;
constexpr int kStarted = -2;

// A spinning thread's hint to the core that it waits.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes the lock's mutex, trying a while before sleeping on it.
void acquire(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kTries; ++i) {
        if (lock.try_lock()) return;
        relax();
    }
    lock.lock();
}

// Sleeps while `word` holds `seen` (or until woken); wakes up to n sleepers.
#if VELMORA_LINUX_ROAD
static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) && std::atomic<unsigned>::is_always_lock_free);
void sleep_on(std::atomic<unsigned>& word, unsigned seen) {
    ::syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void wake_on(std::atomic<unsigned>& word, int n) {
    ::syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}
#else
// The standard wait wakes one sleeper or all of them.
void sleep_on(std::atomic<unsigned>& word, unsigned seen) { word.wait(seen); }
void wake_on(std::atomic<unsigned>& word, int n) {
    if (n == 1) {
        word.notify_one();
    } else {
        word.notify_all();
    }
}
#endif

// Set on the pool's threads and on a caller while its loop runs: a loop
// started from inside a loop runs inline instead of waiting for the pool.
thread_local bool in_loop = false;

// The functions of at_thread_start(), registered while the module loads.
constexpr int kMostTouches = 8;
void (*touches[kMostTouches])() = {};
int touch_count = 0;

// For tests (refuse_starts()): how many more workers find room as they
// start, those after them none; negative: no such count.
std::atomic<int> starts_left{-1};

// Whether the address space has room for a starting worker's thread-local
// storage: a mapping of kStartRoom is tried, and given back at once.
bool room_to_start() noexcept {
    int left = starts_left.load(std::memory_order_relaxed);
    while (left > 0 && !starts_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    if (left == 0) return false;
    void* room = ::mmap(nullptr, kStartRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return false;
    ::munmap(room, kStartRoom);
    return true;
}

// Takes, on the calling thread, what the core's thread-local variables and
// the C++ runtime's per-thread exception state need. glibc gives a thread its
// share of a loaded module's thread-local storage on first touch, with malloc,
// and ends the process when that fails; so a worker touches them as it starts,
// once it has found room for them, and does not start without it. False: no
// room, nothing touched.
bool prepare() noexcept {
    if (!room_to_start()) return false;
    in_loop = true;
    for (int i = 0; i < touch_count; ++i) touches[i]();
    // declared pure: without the volatile the call would be left out
    [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
    return true;
}

struct LoopFlag {
    LoopFlag() { in_loop = true; }
    ~LoopFlag() { in_loop = false; }
};

// One loop: its items are taken in order by whoever helps. The first item
// to throw ends the loop: no item is handed out after it, and its exception
// is kept for the caller, who rethrows it once every worker has left.
struct Job {
    const std::function<void(std::ptrdiff_t)>* body;
    std::ptrdiff_t n;
    int helpers;  // workers that may still join (guarded by the pool's mutex)
    std::atomic<int> active{0};  // workers that joined and are not done (joins under the pool's mutex)
    std::atomic<std::ptrdiff_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first exception, set by whoever set `failed`

    bool open() const { return helpers > 0 && next.load(std::memory_order_relaxed) < n; }

    void drain() noexcept {
        for (;;) {
            const std::ptrdiff_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                (*body)(i);
            } catch (...) {
                fail();
                return;
            }
        }
    }

    // In a handler: keeps the first exception and hands out no more items
    // (`next` only grows past n from here on).
    void fail() noexcept {
        if (!failed.exchange(true)) error = std::current_exception();
        next.store(n);
    }
};

// Never destroyed (see pool()): its threads run until the process ends.
class Pool {
public:
    explicit Pool(int workers) {
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) != 0) return;
        ::pthread_attr_setstacksize(&attr, kStackSize);
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
        // one at a time: a worker that found no room ends, and the pool works
        // with those there are, as when the system refuses a thread
        for (int i = 0; i < workers; ++i) {
            Start start{this};
            pthread_t thread;
            if (::pthread_create(&thread, &attr, &Pool::thread_main, &start) != 0) break;
            int state;
            while ((state = start.state.load(std::memory_order_acquire)) == kWaiting) std::this_thread::yield();
            if (state == kRefused) {
                ::pthread_join(thread, nullptr);
                break;
            }
            ::pthread_detach(thread);
            ++workers_;
        }
        ::pthread_attr_destroy(&attr);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int size() const { return workers_ + 1; }

    // Runs the loop with the caller and up to `helpers` workers.
    void run(std::ptrdiff_t n, int helpers, const std::function<void(std::ptrdiff_t)>& body) {
        LoopFlag flag;
        const int joiners = std::min(helpers, workers_);
        Job job{&body, n, joiners};
        {
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            acquire(lock);
            jobs_.push_back(&job);
        }
        posted_.fetch_add(1);
        // workers still looking for work find it themselves; wake sleepers for
        // the rest (a sleeper counted after the post sees it and stays awake)
        const int wake = std::min(joiners, sleeping_.load());
        if (wake > 0) wake_on(posted_, wake);
        job.drain();
        // Every item is taken once the caller's drain returns; wait only for
        // the workers still running one, not for those that have not woken.
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        acquire(lock);
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        lock.unlock();
        const auto finished = [&] { return job.active.load(std::memory_order_acquire) == 0; };
        if (finished()) return rethrow(job);
        const auto until = std::chrono::steady_clock::now() + kWatchFor;
        do {
            for (int i = 0; i < 64 && !finished(); ++i) relax();
            if (finished()) return rethrow(job);
        } while (std::chrono::steady_clock::now() < until);
        acquire(lock);
        done_.wait(lock, finished);
        lock.unlock();
        rethrow(job);
    }

private:
    // A starting worker's word to the pool: whether it runs.
    static constexpr int kWaiting = 0;
    static constexpr int kRunning = 1;
    static constexpr int kRefused = 2;
    struct Start {
        Pool* pool;
        std::atomic<int> state{kWaiting};
    };

    static void* thread_main(void* arg) {
        auto* start = static_cast<Start*>(arg);
        Pool* pool = start->pool;
        const bool ready = prepare();
        // the pool's constructor returns once it has read this: `start` is gone
        start->state.store(ready ? kRunning : kRefused, std::memory_order_release);
        if (ready) pool->work();
        return nullptr;
    }

    // Once every worker has left the job: the first exception of its items.
    static void rethrow(const Job& job) {
        if (job.failed.load(std::memory_order_relaxed)) std::rethrow_exception(job.error);
    }

    // The oldest loop that may take one more worker, or nullptr.
    Job* open_job() const {
        for (Job* job : jobs_)
            if (job->open()) return job;
        return nullptr;
    }

    // Looks for a new loop a short while before sleeping: within an
    // evaluation loops follow one another closely, and a worker that is
    // looking needs no waking. Gives its CPU away in between.
    void look_for_work(unsigned seen) const {
        const auto until = std::chrono::steady_clock::now() + kLookFor;
        while (posted_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        for (;;) {
            // a loop posted after this read changes posted_, so no sleep misses it
            const unsigned seen = posted_.load();
            acquire(lock);
            Job* job = open_job();
            if (job == nullptr) {
                lock.unlock();
                look_for_work(seen);
                if (posted_.load() == seen) {
                    sleeping_.fetch_add(1);
                    sleep_on(posted_, seen);
                    sleeping_.fetch_sub(1);
                }
                continue;
            }
            --job->helpers;
            job->active.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            job->drain();
            // the caller may return as soon as this is 0: the job is not touched after
            if (job->active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // the caller may be sleeping on this worker alone
                acquire(lock);
                done_.notify_all();
                lock.unlock();
            }
        }
    }

    int workers_ = 0;  // threads started, never ended
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Job*> jobs_;  // the running loops, oldest first
    std::atomic<int> sleeping_{0};     // workers asleep on posted_
    std::atomic<unsigned> posted_{0};  // loops posted so far
};

// The pool's start, once per process, without locks: a child forked while
// another thread of its parent held one would wait for it forever. `state`
// holds the threads chosen (0 for cpus()) until a thread claims the start
// (kStarting); the others of the process wait for it to publish `built`
// (kStarted).
std::atomic<int> state{0};
Pool* built = nullptr;  // published by state == kStarted; null when it could not be made

// Set in a child forked once its parent's pool had started (or was starting):
// the pool's threads stayed in the parent, so the child's loops run inline
// and it never locks, joins or frees anything of that pool.
bool inherited = false;

void in_child() {
    if (state.load(std::memory_order_relaxed) < 0) inherited = true;
}

// Registered when the module is loaded, before any fork that matters.
[[maybe_unused]] const int fork_handler = ::pthread_atfork(nullptr, nullptr, in_child);

// The arenas glibc's malloc may still make for the pool's workers: one each,
// unless MALLOC_ARENA_MAX (or its tunable in GLIBC_TUNABLES) caps the
// process's arenas, the main one among them. Read as glibc read them when the
// process started.
int arenas_for(int workers) {
    if (kArena == 0) return 0;
    long most = 0;  // 0: not capped
    if (const char* text = std::getenv("MALLOC_ARENA_MAX")) most = std::strtol(text, nullptr, 10);
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
        constexpr char kName[] = "glibc.malloc.arena_max=";
        if (const char* at = std::strstr(tunables, kName)) {
            const long value = std::strtol(at + sizeof kName - 1, nullptr, 10);
            if (value > 0) most = most > 0 ? std::min(most, value) : value;
        }
    }
    if (most <= 0) return workers;
    return static_cast<int>(std::min<long>(workers, most - 1));
}

// The threads (the caller among them) the pool starts with, of `threads`
// asked for. Under an address-space limit its workers take at most a quarter
// of the room left now, each its stack (with its guard page) and, while the
// allocator makes arenas, its arena's reservation: the evaluation that starts
// the pool, and those after it, need the rest (numpy's arrays, the core's
// scratch, and the kept buffers, which hold at most half of what is left).
// Without a limit, as asked.
int fitting(int threads) {
    const std::size_t room = memory::address_space_left();
    if (room == static_cast<std::size_t>(-1)) return threads;
    const int arenas = arenas_for(threads - 1);
    const std::size_t stack = kStackSize + memory::page_size();
    std::size_t taken = 0;
    int workers = 0;
    while (workers < threads - 1) {
        const std::size_t next = stack + (workers < arenas ? kArena : 0);
        if (taken + next > room / kRoomShare) break;
        taken += next;
        ++workers;
    }
    return workers + 1;
}

Pool* make(int threads) {
    try {
        return new Pool(fitting(threads) - 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// This process's pool, started on first use; null in a forked child of a
// process whose pool had started, and where none could be made. Never
// destroyed: at exit a static destructor would join threads that a forked
// child does not have, and a thread still evaluating (a daemon Python thread
// at interpreter exit) may post loops after the static destructors ran.
Pool* pool() {
    if (inherited) return nullptr;
    int s = state.load(std::memory_order_acquire);
    if (s == kStarted) return built;
    while (s >= 0) {
        if (state.compare_exchange_weak(s, kStarting, std::memory_order_acq_rel)) {
            built = make(s > 0 ? s : cpus());
            state.store(kStarted, std::memory_order_release);
            return built;
        }
    }
    // another thread of this process is starting it: a moment
    while (state.load(std::memory_order_acquire) != kStarted) std::this_thread::yield();
    return built;
}

}  // namespace

int cpus() {
#if VELMORA_LINUX_ROAD
    // the set grows until it holds every CPU the kernel knows of
    for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(size), [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set.get());
        if (sched_getaffinity(0, bytes, set.get()) == 0) return std::max(CPU_COUNT_S(bytes, set.get()), 1);
        if (errno != EINVAL) break;
    }
#endif
    // the standard road, and where the affinity cannot be read: every CPU
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw);
}

bool set_threads(int n) {
    if (n < 1) return false;
    int s = state.load();
    while (s >= 0)
        if (state.compare_exchange_weak(s, n)) return true;
    return false;
}

bool at_thread_start(void (*touch)()) {
    if (touch_count == kMostTouches) throw std::logic_error("too many thread-local sets");
    touches[touch_count++] = touch;
    return true;
}

void refuse_starts(int allowed) { starts_left.store(allowed < 0 ? -1 : allowed); }

int threads() {
    const Pool* p = pool();
    return p == nullptr ? 1 : p->size();
}

std::ptrdiff_t task_size(std::ptrdiff_t n) { return std::max<std::ptrdiff_t>(1, n / (kTasksPerThread * threads())); }

void for_each(std::ptrdiff_t n, std::ptrdiff_t work, const std::function<void(std::ptrdiff_t)>& body) {
    // a worker per kMinWork steps beyond the caller's own share
    const std::ptrdiff_t helpers = std::min(n, work / kMinWork) - 1;
    Pool* p = helpers < 1 || in_loop ? nullptr : pool();
    if (p == nullptr || p->size() == 1) {
        for (std::ptrdiff_t i = 0; i < n; ++i) body(i);
        return;
    }
    p->run(n, static_cast<int>(std::min<std::ptrdiff_t>(helpers, p->size() - 1)), body);
}

}  // namespace velmora::parallel
