#pragma once
// Shared helpers of the binding layer: buffer checks and result allocation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>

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
