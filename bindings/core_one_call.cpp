#include "common.hpp"
#include "velmora/one_call.hpp"

namespace velmora_bind {

namespace {

using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::array_t<double> decay_ics(const py::array& factor, const py::array& block, bool rank,
                              double sign) {
    const CArray fs = CArray::ensure(factor);
    const CArray rs = CArray::ensure(block);
    if (!fs || fs.ndim() != 1) throw py::value_error("expected a 1-D array of factor values");
    if (!rs || rs.ndim() != 2 || rs.shape(1) != fs.shape(0))
        throw py::value_error("expected returns shaped (periods, instruments) like the factor");
    const py::ssize_t n = fs.shape(0), k = rs.shape(0);
    py::array_t<double> out(k > 1 ? k - 1 : 0);
    const double* f = fs.data();
    const double* r = rs.data();
    double* o = out.mutable_data();
    {
        py::gil_scoped_release release;
        velmora::stats::Scratch scratch;
        velmora::one_call::decay_ics(f, n, r, k, rank, sign, o, scratch);
    }
    return out;
}

}  // namespace

void bind_one_call(py::module_& m) {
    m.def("decay_ics", &decay_ics, py::arg("factor"), py::arg("block"), py::arg("rank"),
          py::arg("sign"),
          "IC of one date's factor values against its returns compounded over 2, 3, ... "
          "periods (block: periods x instruments from the date on).");
}

}  // namespace velmora_bind
