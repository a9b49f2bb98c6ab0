#pragma once
// The binding layer's one way to take an array. Every kernel reads a View
// (pointer, shape and strides in elements, up to three dimensions) over
// native float64 values; the intake functions below differ only in what they
// accept and whether they may read a copy:
//   view(arr, ndim)                    float64 read in place, aligned
//   readable(arr, ndim)                float64, unaligned data read from a copy
//   contiguous(obj, ndim, message)     anything numpy converts, C order
//   integers<T>(obj, ndim, message)    integer codes, C order
//   Buffer(obj, func, name)            any writable 1-D buffer of native doubles
//   probabilities(obj)                 quantile probabilities, checked
// Arrays come first in every kernel's arguments, then windows and options.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gil.hpp"
#include "velmora/views.hpp"

namespace velmora_bind {
namespace py = pybind11;

using velmora::View;

// A view together with the array it reads (the given one or its copy).
struct Held {
    py::array array;
    View view;
};

namespace detail {

inline void check_ndim(const py::array& arr, int ndim) {
    if (ndim < 1 || ndim > 3) throw std::invalid_argument("a view has 1 to 3 dimensions");
    if (arr.ndim() != ndim) throw py::value_error("expected a " + std::to_string(ndim) + "-D array");
}

inline void check_float64(const py::array& arr) {
    if (!py::isinstance<py::array_t<double>>(arr)) throw py::type_error("expected a float64 array");
}

// What contiguous() and integers() ask of numpy's conversion.
constexpr int kCopyFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

inline bool aligned(const py::array& arr) {
    return (arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// The view of a float64 array of `ndim` dimensions already checked.
inline View strided(const py::array& arr, int ndim) {
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    View v;
    v.data = static_cast<const double*>(arr.data());
    v.ndim = ndim;
    for (int d = 0; d < ndim; ++d) {
        if (arr.strides(d) % item != 0)
            throw py::value_error("array stride is not a multiple of the item size");
        v.shape[d] = arr.shape(d);
        v.strides[d] = arr.strides(d) / item;
    }
    return v;
}

}  // namespace detail

// A float64 array read in place, any strides, read-only included. The kernels
// read doubles through plain pointers, so the data must be aligned.
inline View view(const py::array& arr, int ndim) {
    detail::check_ndim(arr, ndim);
    detail::check_float64(arr);
    if (!detail::aligned(arr)) throw py::value_error("expected an aligned array");
    return detail::strided(arr, ndim);
}

// As view(), but unaligned data is read from an aligned copy.
inline Held readable(const py::array& given, int ndim) {
    detail::check_ndim(given, ndim);
    detail::check_float64(given);
    py::array arr = detail::aligned(given) ? given : py::array(given.attr("copy")());
    View v = detail::strided(arr, ndim);
    return {std::move(arr), v};
}

// Anything numpy converts to float64, as an aligned C-contiguous array (a copy
// where needed); `message` is the error for anything else.
inline Held contiguous(py::handle given, int ndim, const std::string& message) {
    auto arr = py::array_t<double, detail::kCopyFlags>::ensure(given);
    if (!arr || arr.ndim() != ndim) throw py::value_error(message);
    View v = detail::strided(arr, ndim);
    return {std::move(arr), v};
}

// Integer codes as a C-contiguous array of T (a copy where needed).
template <class T>
py::array_t<T, detail::kCopyFlags> integers(py::handle given, int ndim, const std::string& message) {
    auto arr = py::array_t<T, detail::kCopyFlags>::ensure(given);
    if (!arr || arr.ndim() != ndim) throw py::value_error(message);
    return arr;
}

// Probabilities of quantile cuts as a C-contiguous array: at least two, each
// finite and within [0, 1], ascending. The kernels index sorted values with
// p * (m - 1) unchecked, so anything else is refused here.
inline Held probabilities(py::handle given) {
    Held held = contiguous(given, 1, "expected a 1-D array of probabilities");
    const double* p = held.view.data;
    const py::ssize_t n = held.view.size();
    if (n < 2) throw py::value_error("expected at least two probabilities");
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!(p[i] >= 0.0 && p[i] <= 1.0))
            throw py::value_error("probabilities must be finite and within [0, 1], got " +
                                  py::repr(py::float_(p[i])).cast<std::string>() + " at position " +
                                  std::to_string(i));
        if (i > 0 && p[i] < p[i - 1])
            throw py::value_error("probabilities must be ascending, got " +
                                  py::repr(py::float_(p[i])).cast<std::string>() + " after " +
                                  py::repr(py::float_(p[i - 1])).cast<std::string>() + " at position " +
                                  std::to_string(i));
    }
    return held;
}

// Where each segment of a panel of `len` values is read: segment s holds
// starts[s + 1] - starts[s] values (m segments, starts non-decreasing from 0).
// Without `begins` (None) the segments lie one after the other and cover the
// panel; with it, segment s begins at begins[s] (a panel read in place, its
// segments trimmed), wherever inside the panel.
inline std::vector<std::int64_t> segment_begins(py::handle begins, const std::int64_t* starts, py::ssize_t m,
                                                py::ssize_t len) {
    if (begins.is_none()) {
        if (starts[m] != len) throw py::value_error("segments must cover the panel");
        return std::vector<std::int64_t>(starts, starts + m);
    }
    const auto b = integers<std::int64_t>(begins, 1, "begins must be a 1-D integer array");
    if (b.shape(0) != m) throw py::value_error("expected one begin per segment");
    std::vector<std::int64_t> out(b.data(), b.data() + m);
    for (py::ssize_t s = 0; s < m; ++s)
        if (out[s] < 0 || out[s] > len - (starts[s + 1] - starts[s]))
            throw py::value_error("a segment lies outside the panel");
    return out;
}

namespace detail {

// True when a buffer format string describes one native-order 8-byte double.
inline bool is_native_double(const char* fmt) {
    if (fmt == nullptr) return false;  // no format means unsigned bytes
    std::string f(fmt);
    if (!f.empty()) {
        const char order = f[0];
        const bool little = [] {
            const std::uint16_t probe = 1;
            unsigned char first;
            std::memcpy(&first, &probe, 1);
            return first == 1;
        }();
        if (order == '@' || order == '=' || (order == '<' && little) ||
            ((order == '>' || order == '!') && !little))
            f.erase(0, 1);
    }
    return f == "d";
}

// A Py_buffer held for as long as this object lives. Kept as a member of its
// own so that a refusal thrown from Buffer's constructor still releases it.
class HeldBuffer {
public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    void acquire(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
        held_ = true;
    }
    const Py_buffer& get() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace detail

// A writable 1-D buffer of native doubles (a float64 array, views with any
// stride included, or any other buffer exporter), held while this object
// lives. When its stride or address does not suit direct double access, the
// values are read once into an aligned contiguous copy. Errors name the
// function and the argument.
class Buffer {
public:
    Buffer(py::handle obj, const char* func, const char* name) {
        if (!PyObject_CheckBuffer(obj.ptr()))
            throw py::type_error(std::string(func) + ": " + name +
                                 " must be a 1-D float64 array, got " +
                                 py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
        buffer_.acquire(obj);
        const Py_buffer& b = buffer_.get();
        if (b.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || !detail::is_native_double(b.format))
            throw py::value_error(std::string(func) + ": " + name +
                                  " must hold native float64 values, got buffer format '" +
                                  (b.format ? b.format : "B") + "'");
        if (b.ndim != 1)
            throw py::value_error(std::string(func) + ": " + name + " must be one-dimensional, got " +
                                  std::to_string(b.ndim) + " dimensions");
        if (b.readonly)
            throw py::value_error(std::string(func) + ": " + name +
                                  " is read-only; pass a writable array (a copy)");
        const Py_ssize_t size = b.shape[0];
        const Py_ssize_t byte_stride = b.strides ? b.strides[0] : b.itemsize;
        const auto addr = reinterpret_cast<std::uintptr_t>(b.buf);
        view_.ndim = 1;
        view_.shape[0] = size;
        if (byte_stride % static_cast<Py_ssize_t>(sizeof(double)) == 0 && addr % alignof(double) == 0) {
            view_.data = static_cast<const double*>(b.buf);
            view_.strides[0] = byte_stride / static_cast<Py_ssize_t>(sizeof(double));
        } else {
            copy_.resize(static_cast<std::size_t>(size));
            const char* p = static_cast<const char*>(b.buf);
            for (Py_ssize_t i = 0; i < size; ++i) std::memcpy(&copy_[i], p + i * byte_stride, sizeof(double));
            view_.data = copy_.data();
            view_.strides[0] = 1;
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    const View& view() const { return view_; }

private:
    detail::HeldBuffer buffer_;
    View view_;
    std::vector<double> copy_;
};

}  // namespace velmora_bind
