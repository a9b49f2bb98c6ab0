#include "velmora/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace velmora::parallel {
namespace {

constexpr std::ptrdiff_t kMinWork = 1 << 15;
constexpr int kMaxThreads = 8;

// Set on the pool's threads and on a caller while its loop runs: a loop
// started from inside a loop runs inline instead of waiting for the pool.
thread_local bool in_loop = false;

struct LoopFlag {
    LoopFlag() { in_loop = true; }
    ~LoopFlag() { in_loop = false; }
};

class Pool {
public:
    explicit Pool(int workers) : owner_(::getpid()) {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] {
            in_loop = true;
            work();
        });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int size() const { return static_cast<int>(threads_.size()) + 1; }

    void run(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& body) {
        // a forked child has no workers: run inline there
        if (threads_.empty() || ::getpid() != owner_) {
            for (std::ptrdiff_t i = 0; i < n; ++i) body(i);
            return;
        }
        std::lock_guard<std::mutex> turn(turn_);
        LoopFlag flag;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            n_ = n;
            next_.store(0);
            open_ = true;
            ++generation_;
        }
        wake_.notify_all();
        drain(body, n);
        // Every item is taken once the caller's drain returns; wait only for
        // the workers still running one, not for those that have not woken.
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = false;
        done_.wait(lock, [this] { return busy_ == 0; });
        body_ = nullptr;
    }

private:
    void drain(const std::function<void(std::ptrdiff_t)>& body, std::ptrdiff_t n) {
        for (;;) {
            std::ptrdiff_t i = next_.fetch_add(1);
            if (i >= n) return;
            body(i);
        }
    }

    void work() {
        unsigned long seen = 0;
        for (;;) {
            const std::function<void(std::ptrdiff_t)>* body;
            std::ptrdiff_t n;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                // a worker waking after its loop closed has nothing to join
                if (!open_) continue;
                ++busy_;
                body = body_;
                n = n_;
            }
            drain(*body, n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (--busy_ == 0) done_.notify_one();
            }
        }
    }

    const pid_t owner_;
    std::vector<std::thread> threads_;
    std::mutex turn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::ptrdiff_t)>* body_ = nullptr;
    std::ptrdiff_t n_ = 0;
    std::atomic<std::ptrdiff_t> next_{0};
    int busy_ = 0;  // workers inside the open loop
    bool open_ = false;
    unsigned long generation_ = 0;
    bool stop_ = false;
};

Pool& pool() {
    static Pool instance([] {
        unsigned hw = std::thread::hardware_concurrency();
        int n = hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, kMaxThreads));
        return n - 1;
    }());
    return instance;
}

}  // namespace

int threads() { return pool().size(); }

void for_each(std::ptrdiff_t n, std::ptrdiff_t work, const std::function<void(std::ptrdiff_t)>& body) {
    if (n <= 1 || work < kMinWork || in_loop) {
        for (std::ptrdiff_t i = 0; i < n; ++i) body(i);
        return;
    }
    pool().run(n, body);
}

}  // namespace velmora::parallel
