#pragma once
// Arrays over spare buffers (velmora/buffers.hpp), kept for reuse once Python
// frees them. Every result of a native step, window kernel or cross-section
// goes through here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

#include "velmora/buffers.hpp"

namespace velmora_bind {
namespace py = pybind11;

// A 1-D array of n values over a spare buffer.
template <class T>
py::array_t<T> spare_array(py::ssize_t n) {
    void* data = velmora::buffers::take(std::max<std::size_t>(1, static_cast<std::size_t>(n)) * sizeof(T));
    return py::array_t<T>({n}, {static_cast<py::ssize_t>(sizeof(T))}, static_cast<T*>(data),
                          py::capsule(data, &velmora::buffers::give));
}

// A rows x cols array of doubles stored column after column (as pandas keeps
// a frame's block) over a spare buffer.
inline py::array_t<double, py::array::f_style> by_column(py::ssize_t rows, py::ssize_t cols) {
    const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(rows * cols)) * sizeof(double);
    auto* data = static_cast<double*>(velmora::buffers::take(bytes));
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    return py::array_t<double, py::array::f_style>({rows, cols}, {item, rows * item}, data,
                                                   py::capsule(data, &velmora::buffers::give));
}

}  // namespace velmora_bind
