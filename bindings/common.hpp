#pragma once
// Shared helpers of the binding layer: buffer checks and result allocation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace velmora_bind {
namespace py = pybind11;

using DArray = py::array_t<double, py::array::forcecast>;

// A read-only 1-D double view (pointer, length, stride in elements).
struct View1D {
    const double* data;
    std::ptrdiff_t size;
    std::ptrdiff_t stride;
};

inline View1D view1d(const py::array& arr) {
    if (arr.ndim() != 1) throw py::value_error("expected a 1-D array");
    if (!py::isinstance<py::array_t<double>>(arr)) throw py::type_error("expected a float64 array");
    if (arr.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0)
        throw py::value_error("array stride is not a multiple of the item size");
    return {static_cast<const double*>(arr.data()), arr.shape(0),
            arr.strides(0) / static_cast<py::ssize_t>(sizeof(double))};
}

}  // namespace velmora_bind

namespace velmora_bind {

// Shape and strides (in elements) of an aligned, native-order float64 array of
// `ndim` dimensions, read in place: read-only and non-contiguous arrays are
// accepted without a copy.
struct ViewND {
    const double* data;
    py::ssize_t shape[3];
    py::ssize_t strides[3];
};

inline ViewND view_nd(const py::array& arr, py::ssize_t ndim) {
    if (ndim < 1 || ndim > 3) throw std::invalid_argument("view_nd takes 1 to 3 dimensions");
    if (arr.ndim() != ndim)
        throw py::value_error("expected a " + std::to_string(ndim) + "-D array");
    if (!py::isinstance<py::array_t<double>>(arr)) throw py::type_error("expected a float64 array");
    if (!(arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::value_error("expected an aligned array");
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    ViewND v{static_cast<const double*>(arr.data()), {0, 0, 0}, {0, 0, 0}};
    for (py::ssize_t d = 0; d < ndim; ++d) {
        if (arr.strides(d) % item != 0)
            throw py::value_error("array stride is not a multiple of the item size");
        v.shape[d] = arr.shape(d);
        v.strides[d] = arr.strides(d) / item;
    }
    return v;
}

}  // namespace velmora_bind
