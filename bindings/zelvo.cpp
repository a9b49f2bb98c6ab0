// velmora._zelvo: the recursive moving-average kernel module.
//
// A series is anything exposing a writable 1-D buffer of native doubles (a
// float64 numpy array, views with any stride included); nothing is converted.
// The result is always a fresh contiguous float64 array.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "velmora/recursive.hpp"

namespace py = pybind11;

namespace {

// True when a buffer format string describes one native-order 8-byte double.
bool is_native_double(const char* fmt) {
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
// own so that a refusal thrown from Series' constructor still releases it.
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
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// An acquired series. When the buffer's stride or address does not suit
// direct double access, the values are read once into an aligned contiguous
// copy.
class Series {
public:
    Series(py::handle obj, const char* func, const char* name) {
        if (!PyObject_CheckBuffer(obj.ptr()))
            throw py::type_error(std::string(func) + ": " + name +
                                 " must be a 1-D float64 array, got " +
                                 py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
        buffer_.acquire(obj);
        const Py_buffer& view = buffer_.view();
        if (view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || !is_native_double(view.format))
            throw py::value_error(std::string(func) + ": " + name + " must hold native float64 values, got buffer format '" +
                                  (view.format ? view.format : "B") + "'");
        if (view.ndim != 1)
            throw py::value_error(std::string(func) + ": " + name + " must be one-dimensional, got " +
                                  std::to_string(view.ndim) + " dimensions");
        if (view.readonly)
            throw py::value_error(std::string(func) + ": " + name + " is read-only; pass a writable array (a copy)");
        size_ = view.shape[0];
        const Py_ssize_t byte_stride = view.strides ? view.strides[0] : view.itemsize;
        const auto addr = reinterpret_cast<std::uintptr_t>(view.buf);
        if (byte_stride % static_cast<Py_ssize_t>(sizeof(double)) == 0 && addr % alignof(double) == 0) {
            data_ = static_cast<const double*>(view.buf);
            stride_ = byte_stride / static_cast<Py_ssize_t>(sizeof(double));
        } else {
            copy_.resize(static_cast<std::size_t>(size_));
            const char* p = static_cast<const char*>(view.buf);
            for (Py_ssize_t i = 0; i < size_; ++i) std::memcpy(&copy_[i], p + i * byte_stride, sizeof(double));
            data_ = copy_.data();
            stride_ = 1;
        }
    }
    Series(const Series&) = delete;
    Series& operator=(const Series&) = delete;

    const double* data() const { return data_; }
    Py_ssize_t size() const { return size_; }
    Py_ssize_t stride() const { return stride_; }

private:
    HeldBuffer buffer_;
    const double* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t stride_ = 1;
    std::vector<double> copy_;
};

double as_weight(py::handle alpha) {
    const double w = PyFloat_AsDouble(alpha.ptr());
    if (w == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return w;
}

py::array_t<double> zelvo(py::object s, py::object alpha) {
    Series series(s, "zelvo", "s");
    const double w = as_weight(alpha);
    py::array_t<double> result(series.size());
    double* out = result.mutable_data();
    {
        py::gil_scoped_release release;
        velmora::recursive::zelvo(series.data(), series.size(), series.stride(), w, out);
    }
    return result;
}

py::array_t<double> zelvo_array(py::object s, py::object alpha) {
    Series series(s, "zelvo_array", "s");
    Series weights(alpha, "zelvo_array", "alpha");
    if (series.size() != weights.size()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::array_t<double> result(series.size());
    double* out = result.mutable_data();
    {
        py::gil_scoped_release release;
        velmora::recursive::zelvo_array(series.data(), series.stride(), weights.data(), weights.stride(),
                                        series.size(), out);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_zelvo, m) {
    m.doc() = "recursive moving-average kernels";
    m.attr("np") = py::module_::import("numpy");
    m.def("zelvo", &zelvo, py::arg("s"), py::arg("alpha"),
          "Recursive moving average of s with one weight: r[0] = s[0], "
          "r[i] = (1 - alpha) * r[i-1] + alpha * s[i].");
    m.def("zelvo_array", &zelvo_array, py::arg("s"), py::arg("alpha"),
          "Recursive moving average of s with one weight per position: r[0] = s[0], "
          "r[i] = (1 - alpha[i]) * r[i-1] + alpha[i] * s[i].");
}
