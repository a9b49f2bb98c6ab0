/*
 * Binds the per-date decay ICs. One factor row and a periods x instruments block of returns are
 * converted to aligned C-ordered float64, checked to agree on instruments, and passed to the
 * kernel without the GIL.
 */
#include "common.hpp"
#include "velmora/one_call.hpp"

namespace velmora_bind {

namespace {

py::array_t<double> decay_ics(const py::array& factor, const py::array& block, bool rank,
                              double sign) {
    const Held fs = contiguous(factor, 1, "expected a 1-D array of factor values");
    const char* shaped = "expected returns shaped (periods, instruments) like the factor";
    const Held rs = contiguous(block, 2, shaped);
    if (rs.view.shape[1] != fs.view.shape[0]) throw py::value_error(shaped);
    const py::ssize_t n = fs.view.shape[0], k = rs.view.shape[0];
    // k periods give k - 1 ICs, for horizons 2 .. k; 4 periods give 3. A k of 0 or 1 gives an
    // empty result rather than a negative size.
    py::array_t<double> out(k > 1 ? k - 1 : 0);
    const double* f = fs.view.data;
    const double* r = rs.view.data;
    double* o = out.mutable_data();
    {
        WithoutGil released;
        // The scratch is local to this call, so concurrent calls share nothing.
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
