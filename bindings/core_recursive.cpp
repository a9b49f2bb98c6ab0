// The recursive averages begun at their first value and anew after each
// stretch out of a universe, over one series or every segment of a panel.
#include <cstdint>
#include <string>

#include "common.hpp"
#include "velmora/parallel.hpp"
#include "velmora/recursive.hpp"

namespace velmora_bind {

namespace {

namespace vr = velmora::recursive;

// The arguments of a begun recursion: the series, the weight (a number or a
// series as long), the stretches (None, or a series as long: 0 between them).
struct Begun {
    Held s;
    Held alpha;
    Held member;
    double w = 0.0;
    bool weighted = false;
    bool stretched = false;

    Begun(py::handle s_, py::handle alpha_, py::handle member_) {
        s = contiguous(s_, 1, "s: expected a 1-D float64 series");
        const py::ssize_t n = s.view.size();
        weighted = py::isinstance<py::array>(alpha_);
        if (weighted) {
            alpha = contiguous(alpha_, 1, "alpha: expected a 1-D series");
            if (alpha.view.size() != n) throw py::value_error("alpha: expected a series as long as s");
        } else {
            w = py::cast<double>(alpha_);
        }
        stretched = !member_.is_none();
        if (stretched) {
            member = contiguous(member_, 1, "member: expected a 1-D series");
            if (member.view.size() != n) throw py::value_error("member: expected a series as long as s");
        }
    }

    void run(std::ptrdiff_t at, std::ptrdiff_t n, int skip, double* out) const {
        vr::zelvo_begun(s.view.data + at, weighted ? alpha.view.data + at : nullptr, w,
                        stretched ? member.view.data + at : nullptr, skip, n, out + at);
    }
};

py::array_t<double> begun(py::handle s, py::handle alpha, py::handle member, int skip) {
    const Begun args(s, alpha, member);
    const py::ssize_t n = args.s.view.size();
    py::array_t<double> result(n);
    double* out = result.mutable_data();
    {
        WithoutGil released;
        args.run(0, n, skip, out);
    }
    return result;
}

py::array_t<double> begun_segments(py::handle s, py::handle alpha, py::handle member, int skip,
                                   py::handle starts) {
    const Begun args(s, alpha, member);
    const char* message = "starts: expected 1-D integer positions from 0 to the panel's length";
    const auto st = integers<std::int64_t>(starts, 1, message);
    const py::ssize_t m = st.shape(0) - 1;
    const std::int64_t* at = st.data();
    const py::ssize_t n = args.s.view.size();
    if (m < 0 || at[0] != 0 || at[m] != n) throw py::value_error(message);
    for (py::ssize_t i = 0; i < m; ++i)
        if (at[i + 1] < at[i]) throw py::value_error(message);
    py::array_t<double> result(n);
    double* out = result.mutable_data();
    {
        WithoutGil released;
        velmora::parallel::for_each(m, n * 4, [&](std::ptrdiff_t i) {
            args.run(at[i], at[i + 1] - at[i], skip, out);
        });
    }
    return result;
}

}  // namespace

void bind_recursive(py::module_& m) {
    m.attr("SKIP_INPUT") = vr::kSkipInput;
    m.attr("SKIP_WEIGHT") = vr::kSkipWeight;
    m.def("begun", &begun, py::arg("s"), py::arg("alpha"), py::arg("member"), py::arg("skip"),
          "zelvo (alpha a number) or zelvo_array (alpha a series) of s, begun in each stretch "
          "(member nonzero; None: the whole series) at the first value of what skip names; NaN elsewhere.");
    m.def("begun_segments", &begun_segments, py::arg("s"), py::arg("alpha"), py::arg("member"),
          py::arg("skip"), py::arg("starts"),
          "begun() on each segment of a panel: segment i holds positions starts[i] to starts[i + 1].");
}

}  // namespace velmora_bind
