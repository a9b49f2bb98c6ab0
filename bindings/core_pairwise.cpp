#include "common.hpp"
#include "velmora/pairwise.hpp"

namespace velmora_bind {

void bind_pairwise(py::module_& m) {
    m.def(
        "sum",
        [](const py::array& arr) {
            // In place only: numpy sums unaligned data in buffered chunks, so a
            // copy would not give its result.
            const View v = view(arr, 1);
            WithoutGil released;
            return velmora::pairwise::sum(v.data, v.size(), v.stride());
        },
        py::arg("a"), "Sum of a 1-D float64 array in numpy's pairwise order.");
}

}  // namespace velmora_bind
