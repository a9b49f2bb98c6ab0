/*
 * Binds statistics kernels over float64 series and date-by-instrument blocks to Python. Each
 * binding checks dimensions, dtypes and shapes while the GIL is held and allocates its numpy
 * results. It then releases the GIL and passes raw pointers and sizes to a velmora::stats routine,
 * which fills those results in place. Block inputs go through c_array, so the kernels can index
 * them as dense rows of N values. The one-dimensional rank and correlation calls pass their views'
 * strides instead.
 */
#include <cstdint>
#include <tuple>
#include <string>

#include "common.hpp"
#include "velmora/stats.hpp"

namespace velmora_bind {

namespace {

namespace st = velmora::stats;

// A C-ordered float64 array of `ndim` dimensions holding `what`.
Held c_array(const py::array& given, int ndim, const char* what) {
    // The message names the dimensions and the contents: ndim 3 with "returns" gives "expected a
    // 3-D array of returns".
    return contiguous(given, ndim, std::string("expected a ") + std::to_string(ndim) + "-D array of " + what);
}

py::array_t<double> rank_1d(const py::array& x) {
    // The kernel receives the view's stride along with its data and size.
    const Held held = readable(x, 1);
    const View& v = held.view;
    py::array_t<double> out(v.size());
    double* o = out.mutable_data();
    {
        WithoutGil released;
        // Scratch is made per call inside the released block, so calls running at the same time
        // share no working memory.
        st::Scratch scratch;
        st::average_rank(v.data, v.size(), v.stride(), o, scratch);
    }
    return out;
}

py::array_t<double> rank_rows(const py::array& given) {
    // C order lets the row kernel find row t at in + t * N without any stride.
    const Held x = c_array(given, 2, "values");
    const py::ssize_t T = x.view.shape[0], N = x.view.shape[1];
    py::array_t<double> out({T, N});
    const double* in = x.view.data;
    double* o = out.mutable_data();
    {
        WithoutGil released;
        st::average_rank_rows(in, T, N, o);
    }
    return out;
}

std::tuple<double, py::ssize_t> correlate(const py::array& x, const py::array& y, bool rank) {
    const Held hx = readable(x, 1);
    const Held hy = readable(y, 1);
    const View& a = hx.view;
    const View& b = hy.view;
    // Values are paired by position, so the lengths must match before any work starts.
    if (a.size() != b.size()) throw py::value_error("expected two arrays of the same length");
    // Value-initialised, so c is defined before the kernel's result is assigned to it.
    st::Correlation c{};
    {
        WithoutGil released;
        st::Scratch scratch;
        c = st::correlate(a.data, a.stride(), b.data, b.stride(), a.size(), rank, scratch);
    }
    // Returns the coefficient together with the number of pairs it was computed from.
    return {c.r, c.pairs};
}

// factor T x N and returns P x T x N, checked against each other.
std::tuple<View, View> ic_inputs(const Held& f, const Held& r) {
    // Only the last two dimensions are checked against the factor, and P is free: a factor of 250
    // x 500 accepts returns of 3 x 250 x 500.
    if (r.view.shape[1] != f.view.shape[0] || r.view.shape[2] != f.view.shape[1])
        throw py::value_error("returns must be shaped (fields, dates, instruments) like the factor");
    return {f.view, r.view};
}

// Group codes (dates x instruments) of a block cut at the probabilities `probs`;
// `fill(x, T, N, p, q, codes)` runs without the GIL.
template <class Fill>
py::array_t<std::int32_t> quantile_codes_of(const py::array& values, const py::array& probs, Fill fill) {
    const Held hx = c_array(values, 2, "values");
    const Held hp = probabilities(probs);
    const View &x = hx.view, &p = hp.view;
    // q groups come from q + 1 probabilities, so six probabilities give q = 5.
    const py::ssize_t T = x.shape[0], N = x.shape[1], q = p.shape[0] - 1;
    // The codes share the values' T x N shape, one code per value.
    py::array_t<std::int32_t> codes({T, N});
    std::int32_t* cp = codes.mutable_data();
    {
        WithoutGil released;
        fill(x.data, T, N, p.data, q, cp);
    }
    return codes;
}

}  // namespace

void bind_stats(py::module_& m) {
    m.def("average_rank", &rank_1d, py::arg("x"),
          "1-based average ranks of the values (ties share their mean rank); NaN stays NaN.");
    m.def("average_rank_rows", &rank_rows, py::arg("values"),
          "average_rank of every row of a 2-D array.");
    m.def(
        "pearson", [](const py::array& x, const py::array& y) { return correlate(x, y, false); },
        py::arg("x"), py::arg("y"),
        "Pearson correlation of the pairs where neither value is NaN, and the number of "
        "those pairs; NaN for fewer than two pairs or a constant input.");
    m.def(
        "spearman", [](const py::array& x, const py::array& y) { return correlate(x, y, true); },
        py::arg("x"), py::arg("y"),
        "Spearman correlation (Pearson of average ranks) of the pairs where neither value "
        "is NaN, and the number of those pairs.");
    m.def(
        "ic_table",
        [](const py::array& factor, const py::array& returns, bool rank) {
            const Held hf = c_array(factor, 2, "factor values");
            const Held hr = c_array(returns, 3, "returns");
            auto [f, r] = ic_inputs(hf, hr);
            // T dates and N instruments come from the factor; P, the number of return fields,
            // comes from returns.
            const py::ssize_t T = f.shape[0], N = f.shape[1], P = r.shape[0];
            // Both results are dates x fields, holding one coefficient and one pair count per date
            // and field.
            py::array_t<double> ic({T, P});
            py::array_t<std::int64_t> pairs({T, P});
            double* icp = ic.mutable_data();
            std::int64_t* pp = pairs.mutable_data();
            const double* fp = f.data;
            const double* rp = r.data;
            {
                WithoutGil released;
                st::ic_table(fp, T, N, rp, P, rank, icp, pp);
            }
            return std::make_tuple(ic, pairs);
        },
        py::arg("factor"), py::arg("returns"), py::arg("rank"),
        "Per-date correlation of the factor (dates x instruments) with every return field "
        "(fields x dates x instruments): (coefficients, pair counts), dates x fields.");
    m.def(
        "ic_decay",
        [](const py::array& factor, const py::array& returns, py::ssize_t max_decay, bool rank) {
            const Held hf = c_array(factor, 2, "factor values");
            const Held hr = c_array(returns, 3, "returns");
            auto [f, r] = ic_inputs(hf, hr);
            const py::ssize_t T = f.shape[0], N = f.shape[1], P = r.shape[0];
            // Lags d run from 1 to max_decay - 1: max_decay 5 gives 4 lags, and max_decay 1 or
            // less gives 0, which makes both results empty along their first axis.
            const py::ssize_t lags = max_decay > 1 ? max_decay - 1 : 0;
            py::array_t<double> ic({lags, T, P});
            // One kept byte for each lag and date.
            py::array_t<std::uint8_t> kept({lags, T});
            double* icp = ic.mutable_data();
            std::uint8_t* kp = kept.mutable_data();
            const double* fp = f.data;
            const double* rp = r.data;
            {
                WithoutGil released;
                st::ic_decay(fp, T, N, rp, P, max_decay, rank, icp, kp);
            }
            return std::make_tuple(ic, kept);
        },
        py::arg("factor"), py::arg("returns"), py::arg("max_decay"), py::arg("rank"),
        "IC of the factor with the returns d rows later, d = 1 .. max_decay - 1: "
        "(coefficients lags x dates x fields, kept lags x dates).");
    m.def(
        "quantile_codes",
        [](const py::array& values, const py::array& probs) {
            return quantile_codes_of(values, probs, [](const double* x, py::ssize_t T, py::ssize_t N,
                                                      const double* p, py::ssize_t q, std::int32_t* codes) {
                // One vector is passed to every row's call instead of a new one per row; row t
                // starts at x + t * N because c_array gave C order.
                std::vector<double> sorted;
                for (py::ssize_t t = 0; t < T; ++t)
                    st::quantile_codes_row(x + t * N, N, p, q, codes + t * N, sorted);
            });
        },
        py::arg("values"), py::arg("probs"),
        "0-based quantile group of every value of each row (-1 for NaN), cut at the "
        "interpolated quantiles `probs` of the row.");
    m.def(
        "first_rank_quantile_codes",
        [](const py::array& values, const py::array& probs, bool ascending) {
            return quantile_codes_of(values, probs, [ascending](const double* x, py::ssize_t T, py::ssize_t N,
                                                               const double* p, py::ssize_t q, std::int32_t* codes) {
                st::first_rank_quantile_codes(x, T, N, ascending, p, q, codes);
            });
        },
        py::arg("values"), py::arg("probs"), py::arg("ascending"),
        "quantile_codes of each row's first-come ranks 1 .. m (ties in column order).");
    m.def(
        "group_period_returns",
        [](const py::array& codes, const py::array& cum, const py::array& prev, py::ssize_t q,
           py::ssize_t period) {
            // One message serves every shape mismatch among the three arrays.
            const char* shared = "codes and growth arrays must share one 2-D shape";
            const auto c = integers<std::int32_t>(codes, 2, shared);
            const Held ha = c_array(cum, 2, "growth");
            const Held hb = c_array(prev, 2, "growth");
            const View &a = ha.view, &b = hb.view;
            // codes, cum and prev must all share one T x N shape.
            if (c.shape(0) != a.shape[0] || c.shape(1) != a.shape[1] || b.shape[0] != a.shape[0] ||
                b.shape[1] != a.shape[1])
                throw py::value_error(shared);
            // q and period size the result, so both must be at least 1.
            if (q < 1 || period < 1) throw py::value_error("groups and period must be positive");
            const py::ssize_t T = a.shape[0], N = a.shape[1];
            // Results are period offsets x q groups x T dates.
            py::array_t<double> out({period, q, T});
            double* op = out.mutable_data();
            const std::int32_t* cp = c.data();
            const double* ap = a.data;
            const double* bp = b.data;
            {
                WithoutGil released;
                st::group_period_returns(cp, ap, bp, T, N, q, period, op);
            }
            return out;
        },
        py::arg("codes"), py::arg("cum"), py::arg("prev"), py::arg("q"), py::arg("period"),
        "Daily group returns of each rebalancing offset of a holding period: offsets x groups x dates.");
    m.def(
        "factor_period_returns",
        [](const py::array& weights, const py::array& cum, const py::array& base, py::ssize_t period) {
            const Held hw = c_array(weights, 2, "weights");
            const Held hc = c_array(cum, 2, "growth");
            const Held hb = c_array(base, 2, "growth");
            const View &w = hw.view, &c = hc.view, &b = hb.view;
            if (c.shape[0] != w.shape[0] || c.shape[1] != w.shape[1] || b.shape[0] != w.shape[0] ||
                b.shape[1] != w.shape[1])
                throw py::value_error("weights and growth arrays must share one 2-D shape");
            // period sizes the result's first axis, so it must be at least 1.
            if (period < 1) throw py::value_error("period must be positive");
            const py::ssize_t T = w.shape[0], N = w.shape[1];
            // One row of T daily returns for each rebalancing offset.
            py::array_t<double> out({period, T});
            double* op = out.mutable_data();
            const double* wp = w.data;
            const double* cp = c.data;
            const double* bp = b.data;
            {
                WithoutGil released;
                st::factor_period_returns(wp, cp, bp, T, N, period, op);
            }
            return out;
        },
        py::arg("weights"), py::arg("cum"), py::arg("base"), py::arg("period"),
        "Daily returns of the factor-weighted portfolio of each rebalancing offset: offsets x dates.");
    m.def(
        "group_turnover",
        [](const py::array& codes, py::ssize_t q, py::ssize_t period) {
            // Codes must be int32 and 2-D; the shape of the result comes from them alone.
            const auto c = integers<std::int32_t>(codes, 2, "expected a 2-D array of group codes");
            if (q < 1 || period < 1) throw py::value_error("groups and period must be positive");
            const py::ssize_t T = c.shape(0), N = c.shape(1);
            // Same layout as group_period_returns: offsets x groups x dates.
            py::array_t<double> out({period, q, T});
            double* op = out.mutable_data();
            const std::int32_t* cp = c.data();
            {
                WithoutGil released;
                st::group_turnover(cp, T, N, q, period, op);
            }
            return out;
        },
        py::arg("codes"), py::arg("q"), py::arg("period"),
        "Share of new members of each group per rebalancing offset: offsets x groups x dates.");
}

}  // namespace velmora_bind
