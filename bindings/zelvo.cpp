// velmora._zelvo: the recursive moving-average kernel module.
//
// A series is anything exposing a writable 1-D buffer of native doubles (a
// float64 numpy array, views with any stride included); nothing is converted.
// The result is always a fresh contiguous float64 array.
#include "common.hpp"
#include "velmora/recursive.hpp"

namespace py = pybind11;
using velmora_bind::Buffer;
using velmora_bind::View;
using velmora_bind::WithoutGil;

namespace {

double as_weight(py::handle alpha) {
    const double w = PyFloat_AsDouble(alpha.ptr());
    if (w == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return w;
}

py::array_t<double> zelvo(py::object s, py::object alpha) {
    const Buffer series(s, "zelvo", "s");
    const View& x = series.view();
    const double w = as_weight(alpha);
    py::array_t<double> result(x.size());
    double* out = result.mutable_data();
    {
        WithoutGil released;
        velmora::recursive::zelvo(x.data, x.size(), x.stride(), w, out);
    }
    return result;
}

py::array_t<double> zelvo_array(py::object s, py::object alpha) {
    const Buffer series(s, "zelvo_array", "s");
    const Buffer weights(alpha, "zelvo_array", "alpha");
    const View& x = series.view();
    const View& a = weights.view();
    if (x.size() != a.size()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::array_t<double> result(x.size());
    double* out = result.mutable_data();
    {
        WithoutGil released;
        velmora::recursive::zelvo_array(x.data, x.stride(), a.data, a.stride(), x.size(), out);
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
