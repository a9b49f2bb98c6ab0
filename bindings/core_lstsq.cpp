/*
 * Binds the per-date least-squares residuals. endog is a dates x stocks array and exog a dates x
 * stocks x k array, both float64 read in place by view(), so both must be aligned. The fit runs
 * without the GIL into a new C-ordered result, and the dates the kernel returns come back as a
 * Python list.
 */
#include <vector>

#include "common.hpp"
#include "velmora/lstsq.hpp"

namespace velmora_bind {

void bind_lstsq(py::module_& m) {
    m.def(
        "residuals",
        [](const py::array& endog, const py::array& exog, double rounding) {
            const View y = view(endog, 2);
            const View x = view(exog, 3);
            // Only the dates and stocks must agree; k, the number of regressors, is free.
            if (x.shape[0] != y.shape[0] || x.shape[1] != y.shape[1])
                throw py::value_error("exog must have the dates and stocks of endog");
            const velmora::Plane plane = y.plane();
            const velmora::Cube cube = x.cube();
            py::array_t<double> out({y.shape[0], y.shape[1]});
            double* dst = out.mutable_data();
            std::vector<std::ptrdiff_t> deferred;
            {
                WithoutGil released;
                // `deferred` is filled without the GIL; it becomes Python ints only afterwards,
                // because building a py::list needs the GIL.
                deferred = velmora::lstsq::residuals(plane, cube, dst, rounding);
            }
            py::list dates;
            for (std::ptrdiff_t i : deferred) dates.append(py::int_(i));
            return py::make_tuple(out, dates);
        },
        py::arg("endog"), py::arg("exog"), py::arg("rounding"),
        "Per-date least-squares residuals of endog (dates x stocks) on exog "
        "(dates x stocks x k), those within rounding x |y| of 0 set to 0, and every one of a date "
        "with no more stocks than the rank of its regressors; returns "
        "(residuals, dates holding an infinity, left unfitted).");
}

}  // namespace velmora_bind
