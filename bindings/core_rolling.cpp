#include <cfenv>
#include <cstdint>

#include "common.hpp"
#include "velmora/rolling.hpp"

namespace velmora_bind {
namespace {

namespace vr = velmora::rolling;

// Underflow too: numpy ignores it by default, but a caller's error state may not.
constexpr int kWarnFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

// The kernels read doubles through plain pointers, so the data must be aligned.
View1D series(const py::array& x) {
    View1D v = view1d(x);
    if (!(x.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::value_error("expected an aligned array");
    return v;
}

void check_window(py::ssize_t w, py::ssize_t len) {
    if (w < 1 || w > len) throw py::value_error("window must be between 1 and the series length");
}

// Runs `kernel(out)` without the GIL. When `watch` is set and the kernel
// raised a floating-point exception that numpy's error state may act on,
// returns None so that the caller reruns the numpy formula and numpy acts.
template <class T, class Kernel>
py::object run(py::ssize_t m, bool watch, const Kernel& kernel) {
    py::array_t<T> out(m);
    T* o = out.mutable_data();
    bool raised = false;
    {
        py::gil_scoped_release release;
        if (watch) std::feclearexcept(FE_ALL_EXCEPT);
        kernel(o);
        if (watch) raised = std::fetestexcept(kWarnFlags) != 0;
    }
    if (raised) return py::none();
    return std::move(out);
}

using Single = void (*)(const double*, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, double*);
using Pair = void (*)(std::ptrdiff_t, const double*, std::ptrdiff_t, const double*, std::ptrdiff_t,
                      std::ptrdiff_t, double*);

void def_single(py::module_& m, const char* name, Single kernel, bool watch) {
    m.def(
        name,
        [kernel, watch](const py::array& x, py::ssize_t w) {
            View1D v = series(x);
            check_window(w, v.size);
            return run<double>(v.size - w + 1, watch,
                               [&](double* o) { kernel(v.data, v.size, v.stride, w, o); });
        },
        py::arg("x"), py::arg("window"));
}

void def_pair(py::module_& m, const char* name, Pair kernel) {
    m.def(
        name,
        [kernel](py::ssize_t w, const py::array& a, const py::array& b) {
            View1D va = series(a), vb = series(b);
            if (va.size != vb.size) throw py::value_error("series lengths differ");
            check_window(w, va.size);
            return run<double>(va.size - w + 1, true, [&](double* o) {
                kernel(w, va.data, va.stride, vb.data, vb.stride, va.size, o);
            });
        },
        py::arg("window"), py::arg("a"), py::arg("b"));
}

}  // namespace

void bind_rolling(py::module_& m) {
    def_single(m, "sum", vr::sum, true);
    def_single(m, "mean", vr::mean, true);
    def_single(m, "var", vr::var, true);
    def_single(m, "std", vr::stddev, true);
    def_single(m, "min", vr::min, false);
    def_single(m, "max", vr::max, false);
    def_single(m, "argmax", vr::argmax, false);
    def_single(m, "argmin", vr::argmin, false);
    def_single(m, "rank", vr::rank, false);
    def_single(m, "product", vr::product, true);
    def_single(m, "avedev", vr::avedev, true);
    def_single(m, "zscore", vr::zscore, true);
    def_single(m, "kurt", vr::kurt, true);
    def_pair(m, "covariance", vr::covariance);
    def_pair(m, "correlation", vr::correlation);
    def_pair(m, "regression", vr::regression);

    m.def(
        "count",
        [](const py::array& x, py::ssize_t w) {
            View1D v = series(x);
            check_window(w, v.size);
            return run<std::int64_t>(v.size - w + 1, false, [&](std::int64_t* o) {
                vr::count(v.data, v.size, v.stride, w, o);
            });
        },
        py::arg("x"), py::arg("window"));
    m.def(
        "weighted_sum",
        [](const py::array& x, py::ssize_t w, const py::array& weights) {
            View1D v = series(x);
            check_window(w, v.size);
            DArray wt = DArray::ensure(weights);
            if (!wt || wt.ndim() != 1 || wt.shape(0) != w)
                throw py::value_error("weights must be a 1-D array of the window's length");
            py::array_t<double, py::array::c_style | py::array::forcecast |
                                    py::detail::npy_api::NPY_ARRAY_ALIGNED_>
                cw(wt);
            const double* pw = cw.data();
            return run<double>(v.size - w + 1, true,
                               [&](double* o) { vr::weighted_sum(v.data, v.size, v.stride, w, pw, o); });
        },
        py::arg("x"), py::arg("window"), py::arg("weights"));
    m.def(
        "slope",
        [](const py::array& x, py::ssize_t w, double sumx, double divisor) {
            View1D v = series(x);
            check_window(w, v.size);
            return run<double>(v.size - w + 1, true, [&](double* o) {
                vr::slope(v.data, v.size, v.stride, w, sumx, divisor, o);
            });
        },
        py::arg("x"), py::arg("window"), py::arg("sumx"), py::arg("divisor"));
    m.def(
        "skew",
        [](const py::array& x, py::ssize_t w, bool adjust, double factor) {
            View1D v = series(x);
            check_window(w, v.size);
            return run<double>(v.size - w + 1, true, [&](double* o) {
                vr::skew(v.data, v.size, v.stride, w, adjust, factor, o);
            });
        },
        py::arg("x"), py::arg("window"), py::arg("adjust"), py::arg("factor"));
}

}  // namespace velmora_bind
