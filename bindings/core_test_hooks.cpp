// Test hooks of the native core: what a test reads or sets that no caller
// of the package does. Their names start with "_test_".
#include <pybind11/pybind11.h>

#include <cstddef>

#include "velmora/buffers.hpp"
#include "velmora/memory.hpp"
#include "velmora/platform.hpp"

namespace py = pybind11;

namespace velmora_bind {

void bind_test_hooks(py::module_& m) {
    py::dict roads;
    roads["pool"] = VELMORA_LINUX_ROAD ? "futex" : "atomic wait";
    roads["cpus"] = VELMORA_LINUX_ROAD ? "affinity" : "hardware concurrency";
    roads["memory"] = VELMORA_LINUX_ROAD ? "pages and limits" : "operator new";
    roads["flags"] = VELMORA_MXCSR_ROAD ? "mxcsr" : "cfenv";
    m.attr("_test_roads") = roads;
    m.def(
        "_test_spares",
        [] {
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
}

}  // namespace velmora_bind
