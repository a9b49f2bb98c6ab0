// Test hooks of the native core: what a test reads or sets that no caller
// of the package does. Their names start with "_test_".
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "gil.hpp"
#include "spares.hpp"
#include "velmora/buffers.hpp"
#include "velmora/memory.hpp"
#include "velmora/parallel.hpp"
#include "velmora/platform.hpp"

namespace py = pybind11;

namespace velmora_bind {

namespace {

// The items the last failing_loop() started, of every thread.
std::atomic<std::ptrdiff_t> items_started{0};

// A parallel loop over n items in which one item throws, on the caller's
// share or on a worker's, while threads of the other side are inside items of
// the same loop. False when no item threw (the other side never came).
bool failing_loop(std::ptrdiff_t n, bool on_caller, bool bad_alloc) {
    using Clock = std::chrono::steady_clock;
    // The caller's thread id tells the caller's share of items apart from those run on workers.
    const auto caller = std::this_thread::get_id();
    // One 200 ms deadline bounds every wait, so the loop still ends when the other side never gets
    // an item.
    const auto give_up = Clock::now() + std::chrono::milliseconds(200);
    std::atomic<bool> thrown{false};
    std::atomic<int> inside{0};  // workers that started an item
    // Spins, yielding the thread, until ready() holds or the deadline passes; it never blocks.
    const auto wait_until = [&](const auto& ready, Clock::time_point until) {
        while (!ready() && Clock::now() < until) std::this_thread::yield();
    };
    // Reset before each loop, so _test_failing_loop_items reports this loop's items only.
    items_started.store(0);
    // The work figure is n shifted left by 20, that is n times 1048576, far above the item count.
    velmora::parallel::for_each(n, n << 20, [&](std::ptrdiff_t) {
        items_started.fetch_add(1);
        const bool caller_here = std::this_thread::get_id() == caller;
        // Items on the side chosen to throw take this branch.
        if (caller_here == on_caller) {
            // On the caller's side, the throw first waits up to the deadline for a worker to be
            // inside an item, so that the unwind meets a busy worker.
            if (on_caller) wait_until([&] { return inside.load() > 0; }, give_up);
            // exchange lets exactly one item throw; later items of the same side only wait 100
            // microseconds and return.
            if (!thrown.exchange(true)) {
                if (bad_alloc) throw std::bad_alloc();
                throw std::runtime_error("an item failed");
            }
            // an item after the throw takes a while, as those of the other side
            wait_until([] { return false; }, Clock::now() + std::chrono::microseconds(100));
            return;
        }
        // Only workers count as inside; caller items on the worker-throw path go straight to
        // waiting.
        if (!caller_here) inside.fetch_add(1);
        // Waits until some item has thrown, or until the deadline passes.
        wait_until([&] { return thrown.load(); }, give_up);
        // linger, so the throw's unwind meets this thread still in the loop
        wait_until([] { return false; }, Clock::now() + std::chrono::microseconds(100));
    });
    return thrown.load();
}

}  // namespace

void bind_test_hooks(py::module_& m) {
    py::dict roads;
    // Reports which platform paths this build chose, as set by VELMORA_LINUX_ROAD and
    // VELMORA_MXCSR_ROAD.
    roads["pool"] = VELMORA_LINUX_ROAD ? "futex" : "atomic wait";
    roads["cpus"] = VELMORA_LINUX_ROAD ? "affinity" : "hardware concurrency";
    roads["memory"] = VELMORA_LINUX_ROAD ? "pages and limits" : "operator new";
    roads["flags"] = VELMORA_MXCSR_ROAD ? "mxcsr" : "cfenv";
    m.attr("_test_roads") = roads;
    m.def(
        "_test_spares",
        [] {
            // Read once, so buffers, bytes and most come from the same reading.
            const velmora::buffers::Holding h = velmora::buffers::holding();
            py::dict out;
            out["buffers"] = h.buffers;
            out["bytes"] = h.bytes;
            out["most"] = h.most;
            out["limit"] = velmora::memory::limit();
            return out;
        },
        "For tests: the result buffers kept for reuse, their bytes, the bytes kept at most (0 until a "
        "buffer is first kept), and the memory this process may use as read now (0: none read).");
    m.def(
        "_test_reset_spares", [](std::size_t most) { velmora::buffers::reset(most); }, py::arg("most") = 0,
        "For tests: gives every kept buffer back and keeps at most `most` bytes from then on (0: as the "
        "process's limits allow).");
    m.def(
        "_test_failing_loop",
        [](std::ptrdiff_t n, const std::string& where, const std::string& error) {
            // At least two items are needed so that both the caller and a worker can get one.
            if (n < 2) throw py::value_error("_test_failing_loop: n must be at least 2, got " + std::to_string(n));
            if (where != "caller" && where != "worker")
                throw py::value_error("_test_failing_loop: where must be 'caller' or 'worker', got '" + where + "'");
            if (error != "bad_alloc" && error != "runtime_error")
                throw py::value_error("_test_failing_loop: error must be 'bad_alloc' or 'runtime_error', got '" +
                                      error + "'");
            // The GIL is released only after the checks, which may raise Python errors; the loop's
            // threads touch no Python object.
            WithoutGil released;
            return failing_loop(n, where == "caller", error == "bad_alloc");
        },
        py::arg("n"), py::arg("where"), py::arg("error"),
        "For tests: runs a parallel loop of n items of which the first on the caller's share (where='caller') "
        "or on a worker's (where='worker') throws std::bad_alloc or std::runtime_error; returns False when no "
        "item of that side ran.");
    m.def(
        "_test_planted_write",
        [](py::ssize_t n, const std::string& where) -> py::object {
            if (n < 1) throw py::value_error("_test_planted_write: n must be at least 1, got " + std::to_string(n));
            if (where == "past_end") {
                auto out = spare_array<double>(n);
                volatile double* data = out.mutable_data();
                for (py::ssize_t i = 0; i <= n; ++i) data[i] = static_cast<double>(i);  // one too many
                return std::move(out);
            }
            if (where == "given_back") {
                void* buffer = velmora::buffers::take(static_cast<std::size_t>(n) * sizeof(double));
                velmora::buffers::give(buffer);
                static_cast<volatile double*>(buffer)[0] = 1.0;
                return py::none();
            }
            throw py::value_error("_test_planted_write: where must be 'past_end' or 'given_back', got '" + where +
                                  "'");
        },
        py::arg("n"), py::arg("where"),
        "For tests of the sanitizer build only: a kernel with a planted fault. 'past_end' fills an array of n "
        "values over a kept buffer and one value past its end; 'given_back' writes into a buffer of n values "
        "once it was given back.");
    m.def(
        "_test_failing_loop_items", [] { return items_started.load(); },
        "For tests: how many items the last _test_failing_loop started, on every thread.");
    m.def(
        "_test_refuse_worker_starts", [](int allowed) { velmora::parallel::refuse_starts(allowed); },
        py::arg("allowed"),
        "For tests: of the pool's workers that start from now on (the pool starts on the first large loop), "
        "the first `allowed` find room and the others none, so the pool works with fewer threads; negative: "
        "every worker finds room again.");
}

}  // namespace velmora_bind
