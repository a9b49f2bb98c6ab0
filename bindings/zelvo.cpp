// velmora._zelvo: the recursive moving-average kernel module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_zelvo, m) { m.doc() = "recursive moving-average kernels"; }
