/*
 * Exposes batch_mad to Python by viewing a 2-D array, allocating a float64 result with the input's
 * layout, and letting the native kernel write into it without the GIL.
 */
#include <cstdlib>

#include "common.hpp"
#include "velmora/winsorize.hpp"

namespace velmora_bind {

void bind_winsorize(py::module_& m) {
    m.def(
        "batch_mad",
        [](const py::array& values, double n, bool doubled_odd, bool sorted_bounds) {
            const View v = view(values, 2);
            const velmora::Plane frame = v.plane();
            // The result keeps the input's orientation (pandas frames are column-major).
            const bool by_column = std::abs(v.strides[0]) < std::abs(v.strides[1]);
            // Equal strides, as in a single-row or single-column array, pick the C-ordered result.
            py::array out = by_column
                ? py::array(py::array_t<double, py::array::f_style>({v.shape[0], v.shape[1]}))
                : py::array(py::array_t<double, py::array::c_style>({v.shape[0], v.shape[1]}));
            double* dst = static_cast<double*>(out.mutable_data());
            // Element strides into dst: a 3 x 4 result gives rs = 1, cs = 3 column-major, or rs =
            // 4, cs = 1 row-major.
            const py::ssize_t rs = by_column ? 1 : v.shape[1];
            const py::ssize_t cs = by_column ? v.shape[0] : 1;
            {
                // The result is allocated before the GIL is released and returned after the block
                // takes it back.
                WithoutGil released;
                velmora::winsorize::batch_mad(frame, n, doubled_odd, sorted_bounds, dst, rs, cs);
            }
            return out;
        },
        py::arg("values"), py::arg("n"), py::arg("doubled_odd"), py::arg("sorted_bounds"),
        "Each row of a 2-D float64 array clipped to its median -/+ n raw median "
        "absolute deviations.");
}

}  // namespace velmora_bind
