/*
 * Binds the rolling-window kernels to Python in two forms: over one series, giving len - window +
 * 1 results, and over a panel of segments, giving each segment's window results packed one after
 * another. The single form goes through run, which releases the GIL and, for kernels that watch
 * floating-point flags, returns None instead of a result when a flag numpy's error state may act
 * on was raised, so the Python side reruns the numpy formula. The segment form turns starts into a
 * shared Segments and each input into a Series, then hands a step to run_segments. run_segments
 * either runs that step at once in parallel, returning (result, per-segment flags), or adds it to
 * a Batch, returning (result to be, step number).
 */
#include <cfenv>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "common.hpp"
#include "spares.hpp"
#include "velmora/fp_bits.hpp"
#include "velmora/rolling.hpp"

namespace velmora_bind {
namespace {

namespace vr = velmora::rolling;

// Underflow too: numpy ignores it by default, but a caller's error state may not.
constexpr int kWarnFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

// The weights of a window, aligned and contiguous (a copy where needed).
Held window_weights(const py::array& weights, py::ssize_t w) {
    // The weights must be exactly one window long: window 5 with 4 weights raises this message.
    const char* message = "weights must be a 1-D array of the window's length";
    Held wt = contiguous(weights, 1, message);
    if (wt.view.size() != w) throw py::value_error(message);
    return wt;
}

void check_window(py::ssize_t w, py::ssize_t len) {
    // Keeps at least one full window, so the result is never empty: for length 10 and window 3 the
    // result holds 8 values, while window 0 or 11 raises.
    if (w < 1 || w > len) throw py::value_error("window must be between 1 and the series length");
}

// Runs `kernel(out)` without the GIL. When `watch` is set and the kernel
// raised a floating-point exception that numpy's error state may act on,
// returns None so that the caller reruns the numpy formula and numpy acts.
template <class T, class Kernel>
py::object run(py::ssize_t m, bool watch, const Kernel& kernel) {
    py::array_t<T> out(m);
    T* o = out.mutable_data();
    bool raised = false;
    {
        WithoutGil released;
        // Flags are cleared and read in the same block as the kernel, so only what this kernel
        // raised is counted and no earlier flag leaks in.
        if (watch) velmora::clear_raised();
        kernel(o);
        if (watch) raised = (velmora::raised() & kWarnFlags) != 0;
    }
    // The filled array is dropped, and None tells the caller to fall back to numpy.
    if (raised) return py::none();
    return std::move(out);
}

// The segments of a panel: segment s holds starts[s + 1] - starts[s] values,
// each at least w, and its results go to out[starts[s] - s * (w - 1) ..).
struct Segments {
    // Segment boundaries as the caller gave them; the last entry is where the last segment ends.
    std::vector<std::ptrdiff_t> starts;
    std::ptrdiff_t w;
    std::ptrdiff_t nseg() const { return static_cast<std::ptrdiff_t>(starts.size()) - 1; }
    std::ptrdiff_t size(std::ptrdiff_t s) const { return starts[s + 1] - starts[s]; }
    // Each segment of k values gives k - w + 1 results, so each earlier segment shifts the output
    // back by w - 1: with starts [0, 5, 12] and w = 3, out(0) = 0, out(1) = 5 - 2 = 3, and
    // total_out() = out(2) = 12 - 4 = 8, which is 3 + 5.
    std::ptrdiff_t out(std::ptrdiff_t s) const { return starts[s] - s * (w - 1); }
    // out() at the index one past the last segment is the end of the packed results.
    std::ptrdiff_t total_out() const { return out(nseg()); }
};

// Segments are shared by a kernel's calls on them, in a batch's step too.
using Seg = std::shared_ptr<const Segments>;

Seg segments(const py::array& starts, py::ssize_t w) {
    const char* message = "starts must be a 1-D integer array";
    const auto st = integers<std::int64_t>(starts, 1, message);
    // At least one entry is needed; [0] alone is accepted and gives zero segments.
    if (st.shape(0) < 1) throw py::value_error(message);
    if (w < 1) throw py::value_error("window must be at least 1");
    // The starts are copied into the Segments, so the shared object needs no reference to the
    // numpy array.
    auto seg = std::make_shared<Segments>(Segments{std::vector<std::ptrdiff_t>(st.data(), st.data() + st.shape(0)), w});
    if (seg->starts.front() != 0) throw py::value_error("segments must start at 0");
    for (std::ptrdiff_t s = 0; s < seg->nseg(); ++s)
        if (seg->size(s) < w) throw py::value_error("every segment must hold at least one window");
    return seg;
}

// A series that a segmented kernel reads, and where each of its segments begins.
struct Series {
    View v;
    // Shared, so every copy of this Series captured by a step reads one vector.
    std::shared_ptr<const std::vector<std::int64_t>> at;

    // segment s, the series' values found from `base` (see velmora::panel::Bases)
    const double* segment(const void* base, std::ptrdiff_t s) const {
        // Offsets base by the segment's first position times the stride; the stride counts
        // doubles, not bytes, since it scales a double pointer.
        return static_cast<const double*>(base) + (*at)[s] * v.stride();
    }
    std::ptrdiff_t stride() const { return v.stride(); }
};

// The segments of `x`: one after the other, or at `begins`.
Series series_in(const py::array& x, const Seg& seg, py::handle begins) {
    const View v = view(x, 1);
    // segment_begins takes int64 positions, so the ptrdiff_t starts are copied into that type
    // first.
    const std::vector<std::int64_t> starts(seg->starts.begin(), seg->starts.end());
    return {v, std::make_shared<const std::vector<std::int64_t>>(segment_begins(begins, starts.data(), seg->nseg(),
                                                                                v.size()))};
}

// Runs kernel(s, out, x) for every segment (x: segment s of each of `inputs`),
// in parallel without the GIL, and gives each segment the floating-point
// exceptions its kernel raised that numpy's error state may act on when
// `watch` is set (numpy's bits, 0 for none), with kModerate when every value
// it read is moderate: (result, flags). With a batch (velmora_bind::Batch),
// adds the kernel as a step instead, `held` being the arrays it reads:
// (result to be, step number).
template <class T, class Kernel>
py::tuple run_segments(const Seg& seg, std::ptrdiff_t work, bool watch, const Kernel& kernel,
                       std::vector<Series> inputs, py::handle batch, std::vector<py::object> held) {
    // Lets the ptrdiff_t starts be handed to the step as int64 further down without a copy.
    static_assert(sizeof(std::ptrdiff_t) == sizeof(std::int64_t));
    // Sized to total_out(), the packed results of every segment.
    auto out = spare_array<T>(seg->total_out());
    velmora::panel::Step step;
    // The body captures inputs, kernel and seg by value, because with a batch it runs after this
    // function has returned.
    step.body = [=](std::ptrdiff_t s, const velmora::panel::Bases& bases) -> std::uint8_t {
        // Two slots suffice: a kernel reads one series, or two for the pair kernels.
        const double* x[2] = {};
        for (std::size_t k = 0; k < inputs.size(); ++k) x[k] = inputs[k].segment(bases.in[k], s);
        kernel(s, static_cast<T*>(bases.out) + seg->out(s), x);
        // The body reports only the kModerate bit: 0 when not watching or when no watched flag was
        // raised, and 0 as well when any value of any input segment is not moderate.
        if (!watch || !(velmora::raised() & kWarnFlags)) return 0;
        for (std::size_t k = 0; k < inputs.size(); ++k)
            if (!velmora::moderate(x[k], seg->size(s), inputs[k].stride())) return 0;
        return velmora::kModerate;
    };
    step.watch = watch;
    step.work = work;
    // reads lists the inputs in the order of inputs, the same order in which segment() is given
    // bases.in[k].
    for (const Series& x : inputs) step.reads.push_back(x.v.data);
    step.writes = out.mutable_data();
    step.item = sizeof(T);
    step.out_starts = reinterpret_cast<const std::int64_t*>(seg->starts.data());
    // out_lag = w - 1 is the same per-segment shift that Segments::out applies.
    step.out_lag = seg->w - 1;
    // With a batch, nothing runs here: the step is queued, and out joins held so the result array
    // stays referenced together with the arrays the step reads.
    if (!batch.is_none()) {
        Batch& b = batch.cast<Batch&>();
        b.check(seg->nseg());
        held.push_back(out);
        const py::ssize_t index = b.add(std::move(step), std::move(held));
        return py::make_tuple(std::move(out), index);
    }
    // One flag byte per segment, filled by run_steps.
    py::array_t<std::uint8_t> flags(seg->nseg());
    std::uint8_t* f = flags.mutable_data();
    {
        // A single step runs here; the GIL can be released because the body touches no Python
        // object.
        WithoutGil released;
        velmora::panel::run_steps({std::move(step)}, seg->nseg(), f);
    }
    return py::make_tuple(std::move(out), std::move(flags));
}

using Single = void (*)(const double*, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, double*);
using Pair = void (*)(std::ptrdiff_t, const double*, std::ptrdiff_t, const double*, std::ptrdiff_t,
                      std::ptrdiff_t, double*);

void def_single(py::module_& m, const char* name, Single kernel, bool watch) {
    m.def(
        name,
        [kernel, watch](const py::array& x, py::ssize_t w) {
            const View v = view(x, 1);
            check_window(w, v.size());
            // watch decides whether a raised flag turns the result into None.
            return run<double>(v.size() - w + 1, watch,
                               [&](double* o) { kernel(v.data, v.size(), v.stride(), w, o); });
        },
        py::arg("x"), py::arg("window"));
    m.def(
        (std::string(name) + "_segments").c_str(),
        [kernel, watch](const py::array& x, py::ssize_t w, const py::array& starts, py::handle begins,
                        py::handle batch) {
            const Seg seg = segments(starts, w);
            const Series sx = series_in(x, seg, begins);
            // The work figure is total values times window, so 1000 values with window 20 give
            // 20000. x goes into held, so a batched step keeps the input array referenced until it
            // runs.
            return run_segments<double>(
                seg, seg->starts.back() * w, watch,
                [=](std::ptrdiff_t s, double* o, const double* const* x) { kernel(x[0], seg->size(s), sx.stride(), w, o); }, {sx},
                batch, {x});
        },
        py::arg("x"), py::arg("window"), py::arg("starts"), py::arg("begins") = py::none(),
        py::arg("batch") = py::none());
}

void def_pair(py::module_& m, const char* name, Pair kernel) {
    m.def(
        name,
        [kernel](const py::array& a, const py::array& b, py::ssize_t w) {
            const View va = view(a, 1), vb = view(b, 1);
            if (va.size() != vb.size()) throw py::value_error("series lengths differ");
            check_window(w, va.size());
            // Pair kernels always watch flags, in both the single and the segment form.
            return run<double>(va.size() - w + 1, true, [&](double* o) {
                kernel(w, va.data, va.stride(), vb.data, vb.stride(), va.size(), o);
            });
        },
        py::arg("a"), py::arg("b"), py::arg("window"));
    m.def(
        (std::string(name) + "_segments").c_str(),
        [kernel](const py::array& a, const py::array& b, py::ssize_t w, const py::array& starts,
                 py::handle a_begins, py::handle b_begins, py::handle batch) {
            const Seg seg = segments(starts, w);
            const Series sa = series_in(a, seg, a_begins), sb = series_in(b, seg, b_begins);
            // Equal lengths are required only when neither series has begins; with begins, each
            // series' segments are found at their own positions.
            if (a_begins.is_none() && b_begins.is_none() && sa.v.size() != sb.v.size())
                throw py::value_error("series lengths differ");
            return run_segments<double>(
                seg, seg->starts.back() * w, true,
                [=](std::ptrdiff_t s, double* o, const double* const* x) {
                    kernel(w, x[0], sa.stride(), x[1], sb.stride(), seg->size(s), o);
                },
                {sa, sb}, batch, {a, b});
        },
        py::arg("a"), py::arg("b"), py::arg("window"), py::arg("starts"), py::arg("a_begins") = py::none(),
        py::arg("b_begins") = py::none(), py::arg("batch") = py::none());
}

}  // namespace

void bind_rolling(py::module_& m) {
    // Sums, moments, products and z-scores watch flags; min, max, argmax, argmin and rank pass
    // false, so their run never returns None.
    def_single(m, "sum", vr::sum, true);
    def_single(m, "mean", vr::mean, true);
    def_single(m, "var", vr::var, true);
    def_single(m, "std", vr::stddev, true);
    def_single(m, "min", vr::min, false);
    def_single(m, "max", vr::max, false);
    def_single(m, "argmax", vr::argmax, false);
    def_single(m, "argmin", vr::argmin, false);
    def_single(m, "rank", vr::rank, false);
    def_single(m, "product", vr::product, true);
    def_single(m, "avedev", vr::avedev, true);
    def_single(m, "zscore", vr::zscore, true);
    def_single(m, "kurt", vr::kurt, true);
    def_pair(m, "covariance", vr::covariance);
    def_pair(m, "correlation", vr::correlation);
    def_pair(m, "regression", vr::regression);

    m.def(
        "count",
        [](const py::array& x, py::ssize_t w) {
            const View v = view(x, 1);
            check_window(w, v.size());
            // count gives int64 results and never watches flags.
            return run<std::int64_t>(v.size() - w + 1, false, [&](std::int64_t* o) {
                vr::count(v.data, v.size(), v.stride(), w, o);
            });
        },
        py::arg("x"), py::arg("window"));
    m.def(
        "weighted_sum",
        [](const py::array& x, py::ssize_t w, const py::array& weights) {
            const View v = view(x, 1);
            check_window(w, v.size());
            // The weights are checked while the GIL is held; pw points into wt, which lives until
            // run has finished.
            const Held wt = window_weights(weights, w);
            const double* pw = wt.view.data;
            return run<double>(v.size() - w + 1, true,
                               [&](double* o) { vr::weighted_sum(v.data, v.size(), v.stride(), w, pw, o); });
        },
        py::arg("x"), py::arg("window"), py::arg("weights"));
    m.def(
        "slope",
        [](const py::array& x, py::ssize_t w, double sumx, double divisor) {
            const View v = view(x, 1);
            check_window(w, v.size());
            return run<double>(v.size() - w + 1, true, [&](double* o) {
                // sumx and divisor come from the caller and reach the kernel unchanged.
                vr::slope(v.data, v.size(), v.stride(), w, sumx, divisor, o);
            });
        },
        py::arg("x"), py::arg("window"), py::arg("sumx"), py::arg("divisor"));
    m.def(
        "skew",
        [](const py::array& x, py::ssize_t w, bool adjust, double factor) {
            const View v = view(x, 1);
            check_window(w, v.size());
            return run<double>(v.size() - w + 1, true, [&](double* o) {
                vr::skew(v.data, v.size(), v.stride(), w, adjust, factor, o);
            });
        },
        py::arg("x"), py::arg("window"), py::arg("adjust"), py::arg("factor"));

    m.def(
        "count_segments",
        [](const py::array& x, py::ssize_t w, const py::array& starts, py::handle begins, py::handle batch) {
            const Seg seg = segments(starts, w);
            const Series sx = series_in(x, seg, begins);
            // count's work figure is the total number of values, with no window factor.
            return run_segments<std::int64_t>(
                seg, seg->starts.back(), false,
                [=](std::ptrdiff_t s, std::int64_t* o, const double* const* x) {
                    vr::count(x[0], seg->size(s), sx.stride(), w, o);
                },
                {sx}, batch, {x});
        },
        py::arg("x"), py::arg("window"), py::arg("starts"), py::arg("begins") = py::none(),
        py::arg("batch") = py::none());
    m.def(
        "weighted_sum_segments",
        [](const py::array& x, py::ssize_t w, const py::array& weights, const py::array& starts, py::handle begins,
           py::handle batch) {
            const Seg seg = segments(starts, w);
            const Series sx = series_in(x, seg, begins);
            const Held wt = window_weights(weights, w);
            const double* pw = wt.view.data;
            // wt.array joins held because the step captures pw, a raw pointer into it, and a
            // batched step may run after this call returns.
            return run_segments<double>(
                seg, seg->starts.back() * w, true,
                [=](std::ptrdiff_t s, double* o, const double* const* x) {
                    vr::weighted_sum(x[0], seg->size(s), sx.stride(), w, pw, o);
                },
                {sx}, batch, {x, wt.array});
        },
        py::arg("x"), py::arg("window"), py::arg("weights"), py::arg("starts"), py::arg("begins") = py::none(),
        py::arg("batch") = py::none());
    m.def(
        "slope_segments",
        [](const py::array& x, py::ssize_t w, double sumx, double divisor, const py::array& starts, py::handle begins,
           py::handle batch) {
            const Seg seg = segments(starts, w);
            const Series sx = series_in(x, seg, begins);
            return run_segments<double>(
                seg, seg->starts.back() * w, true,
                [=](std::ptrdiff_t s, double* o, const double* const* x) {
                    vr::slope(x[0], seg->size(s), sx.stride(), w, sumx, divisor, o);
                },
                {sx}, batch, {x});
        },
        py::arg("x"), py::arg("window"), py::arg("sumx"), py::arg("divisor"), py::arg("starts"),
        py::arg("begins") = py::none(), py::arg("batch") = py::none());
    m.def(
        "skew_segments",
        [](const py::array& x, py::ssize_t w, bool adjust, double factor, const py::array& starts, py::handle begins,
           py::handle batch) {
            const Seg seg = segments(starts, w);
            const Series sx = series_in(x, seg, begins);
            return run_segments<double>(
                seg, seg->starts.back() * w, true,
                [=](std::ptrdiff_t s, double* o, const double* const* x) {
                    vr::skew(x[0], seg->size(s), sx.stride(), w, adjust, factor, o);
                },
                {sx}, batch, {x});
        },
        py::arg("x"), py::arg("window"), py::arg("adjust"), py::arg("factor"), py::arg("starts"),
        py::arg("begins") = py::none(), py::arg("batch") = py::none());
}

}  // namespace velmora_bind
