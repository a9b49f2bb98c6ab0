/*
 * Binds the panel kernels, which move values between a dates x columns matrix and a 1-D panel of
 * segments (one per instrument), together with the Batch the engine queues them in. Traded stores
 * each instrument's traded days as runs of consecutive rows. It is built once, by make_traded from
 * explicit rows or by traded() from values, and shared through a shared_ptr by gather, place and
 * their steps. For each operation, a *_call helper checks the arguments and allocates the result
 * while the GIL is held. The direct functions then run the kernel without the GIL. The batch
 * methods turn the checked call into a vp::Step, copy its index tables into the batch with keep(),
 * and give the batch the Python objects the step reads and writes, so that none is freed before
 * run().
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

// Must come before the numpy headers, which read it to select the API they expose.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include "batch.hpp"
#include "common.hpp"
#include "spares.hpp"
#include "velmora/panel.hpp"

namespace velmora_bind {

namespace {

namespace vp = velmora::panel;

// The traded days of a set of instruments (velmora::panel::Days over owned
// storage). Checked once when built, read by every gather and placement of
// the evaluations over them.
struct Traded {
    // Maximal runs of consecutive rows, instrument after instrument; instrument j owns
    // runs[run_starts[j]] up to runs[run_starts[j + 1]].
    std::vector<vp::Run> runs;
    // Both offset tables start as {0}, so size() and count() are correct before any instrument is
    // added and when there is none.
    std::vector<std::int64_t> run_starts{0};
    std::vector<std::int64_t> starts{0};  // instrument j's days are positions [starts[j], starts[j + 1])
    // The number of rows (dates) of the matrices these days index; every run lies within [0,
    // ndays).
    std::ptrdiff_t ndays = 0;

    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(starts.size()) - 1; }
    std::int64_t count(std::ptrdiff_t j) const { return starts[j + 1] - starts[j]; }
    // Gives 0 when there are no instruments; gather_call uses it as the upper bound of skip.
    std::int64_t shortest() const {
        std::int64_t n = size() ? count(0) : 0;
        for (std::ptrdiff_t j = 1; j < size(); ++j) n = std::min(n, count(j));
        return n;
    }
    // A non-owning view; it stays valid only while this Traded lives and is not changed.
    vp::Days days() const { return {runs.data(), run_starts.data(), starts.data(), size(), ndays}; }
};

// Builds the runs from rows listed instrument after instrument, counts[j] of them for instrument
// j, merging consecutive row numbers. For rows [3, 4, 5, 9, 0, 1] and counts [4, 2]: instrument 0
// gets runs {3, 3} and {9, 1}, instrument 1 gets {0, 2}, starts is [0, 4, 6] and run_starts is [0,
// 2, 3].
std::shared_ptr<Traded> make_traded(py::handle rows, py::handle counts, py::ssize_t ndays) {
    const auto r = integers<std::int64_t>(rows, 1, "rows must be a 1-D integer array");
    const auto c = integers<std::int64_t>(counts, 1, "counts must be a 1-D integer array");
    if (ndays < 0) throw py::value_error("ndays must not be negative");
    auto out = std::make_shared<Traded>();
    out->ndays = ndays;
    const std::int64_t* row = r.data();
    std::int64_t i = 0;
    for (py::ssize_t j = 0; j < c.shape(0); ++j) {
        const std::int64_t n = c.data()[j];
        // Written as a subtraction so that a huge count cannot overflow i + n, and rows are never
        // read past their end.
        if (n < 0 || n > r.shape(0) - i) throw py::value_error("counts must add up to the number of rows");
        for (const std::int64_t end = i + n; i < end; ++i) {
            // An instrument's first row starts a new run and skips the ordering check, so each
            // instrument may start below the previous instrument's last row.
            const bool first = i == out->starts.back();
            if (row[i] < 0 || row[i] >= ndays || (!first && row[i] <= row[i - 1]))
                throw py::value_error("each instrument's rows must be increasing row numbers of the dates");
            if (first || row[i] != row[i - 1] + 1)
                out->runs.push_back({row[i], 1});
            else
                ++out->runs.back().len;
        }
        out->starts.push_back(i);
        out->run_starts.push_back(static_cast<std::int64_t>(out->runs.size()));
    }
    // Counts adding up to fewer than the rows given are refused as well.
    if (i != r.shape(0)) throw py::value_error("counts must add up to the number of rows");
    return out;
}

// Column numbers of a matrix with `ncols` columns, -1 for none.
py::array_t<std::int64_t> columns(py::handle cols, py::ssize_t m, py::ssize_t ncols) {
    // Each entry is checked to lie in [-1, ncols); -1 marks an instrument without a column.
    auto c = integers<std::int64_t>(cols, 1, "cols must be a 1-D integer array");
    if (c.shape(0) != m) throw py::value_error("expected one column number per instrument");
    for (py::ssize_t j = 0; j < m; ++j)
        if (c.data()[j] < -1 || c.data()[j] >= ncols) throw py::value_error("column number out of range");
    return c;
}

// Segment boundaries of a 1-D panel over `m` segments: from 0, not decreasing.
py::array_t<std::int64_t> boundaries(py::handle starts, py::ssize_t m) {
    auto s = integers<std::int64_t>(starts, 1, "starts must be a 1-D integer array");
    // An empty starts gives m = -1 from len(starts) - 1, and is refused here.
    if (m < 0 || s.shape(0) != m + 1) throw py::value_error("expected one start per segment and the end");
    const std::int64_t* p = s.data();
    if (p[0] != 0) throw py::value_error("segments must start at 0");
    for (py::ssize_t j = 0; j < m; ++j)
        if (p[j + 1] < p[j]) throw py::value_error("segment starts must not decrease");
    return s;
}

// A contiguous 1-D float64 panel, its segment boundaries and where each
// segment is read (default: one after the other).
struct SegmentedPanel {
    // Read in place through view(), so the panel must be float64 and aligned.
    View d;
    py::ssize_t m = 0;
    py::array_t<std::int64_t> s;
    std::vector<std::int64_t> at;

    SegmentedPanel(const py::array& data, py::handle starts, py::handle begins)
        : d(view(data, 1)) {
        // The stride is checked only when there is more than one value, since it does not matter
        // for 0 or 1 values.
        if (d.size() > 1 && d.stride() != 1) throw py::value_error("expected a contiguous panel");
        m = py::len(starts) - 1;
        s = boundaries(starts, m);
        // Without begins the segments must cover the panel exactly; with begins each one must fit
        // inside it.
        at = segment_begins(begins, s.data(), m, d.size());
    }
};

// An operand of arith: a float (a scalar) or an aligned contiguous 1-D float64 array.
struct ArithOperand {
    double scalar = 0;
    View values;
    bool is_scalar = false;
};

ArithOperand arith_operand(py::handle x) {
    ArithOperand o;
    // Only a Python float (or a subclass) counts as a scalar; an int fails the array check below
    // with TypeError.
    if (py::isinstance<py::float_>(x)) {
        o.scalar = x.cast<double>();
        o.is_scalar = true;
        return o;
    }
    if (!py::isinstance<py::array>(x)) throw py::type_error("expected a float or a float64 array");
    // Read in place: the caller's array must stay alive while values.data is read.
    o.values = view(py::reinterpret_borrow<py::array>(x), 1);
    if (o.values.size() > 1 && o.values.stride() != 1) throw py::value_error("expected a contiguous array");
    return o;
}

vp::Arith arith_op(const std::string& name) {
    if (name == "add") return vp::Arith::add;
    if (name == "subtract") return vp::Arith::subtract;
    if (name == "multiply") return vp::Arith::multiply;
    if (name == "divide") return vp::Arith::divide;
    throw py::value_error("unknown operation: " + name);
}

// The checked arguments of gather and its result, not yet filled.
struct GatherCall {
    // Holds the input array or its aligned copy, so that the plane read by the kernel or the step
    // stays valid.
    Held values;
    py::array_t<std::int64_t> cols;
    py::array_t<double> out;
};

GatherCall gather_call(const py::array& values, py::handle cols, const Traded& days, py::ssize_t skip) {
    Held v = readable(values, 2);
    const velmora::Plane plane = v.view.plane();
    if (plane.rows != days.ndays) throw py::value_error("values must have one row per date");
    auto c = columns(cols, days.size(), plane.cols);
    // skip drops each instrument's first traded days, so it may not exceed the shortest
    // instrument's count.
    if (skip < 0 || skip > days.shortest()) throw py::value_error("skip must lie in [0, shortest segment]");
    // One value per traded day after the skipped ones. With counts [5, 3] and skip 2, this is 8 -
    // 2 * 2 = 4 values.
    auto out = spare_array<double>(days.starts.back() - days.size() * skip);
    return {std::move(v), std::move(c), std::move(out)};
}

// The checked arguments of place and its result, not yet filled.
struct PlaceCall {
    View panel;
    py::array_t<std::int64_t> starts;
    std::vector<std::int64_t> begins;
    py::array_t<std::int64_t> which;
    // Held here so that `dropped` stays valid while the kernel reads it.
    py::array drop;  // none, or where the result is NaN whatever the panel holds
    const std::uint8_t* dropped = nullptr;
    // Byte strides, taken from the array's strides, so that a drop mask of any layout can be read.
    std::ptrdiff_t drop_row = 0, drop_col = 0;
    // A column-major dates x len(which) result.
    py::array_t<double, py::array::f_style> out;
};

// Checks place's arguments against `days`: one segment per instrument, no longer than its traded
// days, each `which` entry in [-1, instruments), and an optional bool drop mask shaped dates x
// len(which).
PlaceCall place_call(const py::array& panel, py::handle starts, const Traded& days, py::handle which,
                     py::handle begins, py::handle drop) {
    PlaceCall call;
    call.panel = view(panel, 1);
    if (call.panel.size() > 1 && call.panel.stride() != 1) throw py::value_error("expected a contiguous panel");
    call.starts = boundaries(starts, days.size());
    const std::int64_t* s = call.starts.data();
    call.begins = segment_begins(begins, s, days.size(), call.panel.size());
    // A segment may be shorter than its instrument's traded days, but never longer.
    for (std::ptrdiff_t j = 0; j < days.size(); ++j)
        if (s[j + 1] - s[j] > days.count(j)) throw py::value_error("a segment is longer than its traded days");
    call.which = integers<std::int64_t>(which, 1, "which must be a 1-D integer array");
    const py::ssize_t n = call.which.shape(0);
    // -1 is allowed and means that the column takes no segment.
    for (py::ssize_t c = 0; c < n; ++c)
        if (call.which.data()[c] < -1 || call.which.data()[c] >= days.size())
            throw py::value_error("segment number out of range");
    // a dates x len(which) bool array, any strides
    if (!drop.is_none()) {
        if (!py::isinstance<py::array>(drop)) throw py::value_error("drop must be a bool array");
        call.drop = py::reinterpret_borrow<py::array>(drop);
        const py::array& d = call.drop;
        // Kind 'b' accepts numpy's bool dtype only; any strides are accepted, because they are
        // kept as byte strides.
        if (d.dtype().kind() != 'b' || d.ndim() != 2 || d.shape(0) != days.ndays || d.shape(1) != n)
            throw py::value_error("drop must be a bool array of one row per date and one column per which");
        call.dropped = static_cast<const std::uint8_t*>(d.data());
        call.drop_row = d.strides(0);
        call.drop_col = d.strides(1);
    }
    call.out = by_column(days.ndays, n);
    return call;
}

// The checked operands of arith over segments, and its result, not yet filled.
struct ArithCall {
    ArithOperand x, y;
    py::array_t<std::int64_t> starts;
    std::vector<std::int64_t> at_a, at_b;  // where each array operand's segments are read
    py::array_t<double> out;
};

// Checks the operands of arith over segments. At least one of them must be an array, and each
// array operand has its own begins.
ArithCall arith_call(const std::string& name, py::handle a, py::handle b, py::handle starts, py::handle a_begins,
                     py::handle b_begins) {
    // Called only for its check, so an unknown name fails before the operands are examined.
    arith_op(name);  // refuses an operation it does not know
    ArithCall call{arith_operand(a), arith_operand(b)};
    if (call.x.is_scalar && call.y.is_scalar) throw py::type_error("expected at least one array");
    const py::ssize_t m = py::len(starts) - 1;
    call.starts = boundaries(starts, m);
    const std::int64_t* s = call.starts.data();
    // Begins are resolved only for array operands; a scalar's begins argument is not read.
    if (!call.x.is_scalar) call.at_a = segment_begins(a_begins, s, m, call.x.values.size());
    if (!call.y.is_scalar) call.at_b = segment_begins(b_begins, s, m, call.y.values.size());
    // One result value per segment value, s[m] in all.
    call.out = spare_array<double>(s[m]);
    return call;
}


// The segments of a panel as the columns that take them: segment j goes to
// the columns columns[column_starts[j] .. column_starts[j + 1]).
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> columns_of(const std::int64_t* which,
                                                                           py::ssize_t n, py::ssize_t m) {
    // A counting sort of columns by segment, as in by_group. For which [1, -1, 0, 1] and m = 2,
    // column_starts becomes [0, 1, 3] and columns [2, 0, 3]: segment 0 goes to column 2, segment 1
    // to columns 0 and 3, and column 1 takes none.
    std::vector<std::int64_t> column_starts(static_cast<std::size_t>(m) + 1, 0), columns;
    for (py::ssize_t c = 0; c < n; ++c)
        if (which[c] >= 0) ++column_starts[static_cast<std::size_t>(which[c]) + 1];
    for (py::ssize_t j = 0; j < m; ++j) column_starts[j + 1] += column_starts[j];
    columns.resize(static_cast<std::size_t>(column_starts[m]));
    std::vector<std::int64_t> next(column_starts.begin(), column_starts.end() - 1);
    for (py::ssize_t c = 0; c < n; ++c)
        if (which[c] >= 0) columns[static_cast<std::size_t>(next[which[c]]++)] = c;
    return {std::move(column_starts), std::move(columns)};
}

// The operands each element-wise operation takes: 'd' doubles (or a float),
// 'b' bools; and whether its result is bools.
struct EachKind {
    vp::Each op;
    // One character per operand, so its length is the number of operands element_wise expects.
    const char* operands;
    // Whether the result array holds bools rather than doubles.
    bool bools;
};

EachKind each_kind(const std::string& name) {
    static const std::pair<const char*, EachKind> kinds[] = {
        {"maximum", {vp::Each::maximum, "dd", false}},
        {"minimum", {vp::Each::minimum, "dd", false}},
        {"less", {vp::Each::less, "dd", true}},
        {"less_equal", {vp::Each::less_equal, "dd", true}},
        {"greater", {vp::Each::greater, "dd", true}},
        {"greater_equal", {vp::Each::greater_equal, "dd", true}},
        {"equal", {vp::Each::equal, "dd", true}},
        {"not_equal", {vp::Each::not_equal, "dd", true}},
        {"absolute", {vp::Each::absolute, "d", false}},
        {"negative", {vp::Each::negative, "d", false}},
        {"sign", {vp::Each::sign, "d", false}},
        {"where", {vp::Each::where, "bdd", false}},
        {"logical_and", {vp::Each::logical_and, "bb", true}},
        {"logical_or", {vp::Each::logical_or, "bb", true}},
        {"logical_xor", {vp::Each::logical_xor, "bb", true}},
        {"logical_not", {vp::Each::logical_not, "b", true}},
        {"to_double", {vp::Each::to_double, "b", false}},
    };
    // A linear search of the table; any name not in it raises ValueError.
    for (const auto& [n, kind] : kinds)
        if (name == n) return kind;
    throw py::value_error("unknown operation: " + name);
}

// An array operand of an element-wise step: 1-D, contiguous and aligned, of
// doubles or of bools.
const void* each_array(py::handle x, bool bools, py::ssize_t* size) {
    if (!py::isinstance<py::array>(x)) throw py::type_error(bools ? "expected a bool array" : "expected a float or a float64 array");
    const auto a = py::reinterpret_borrow<py::array>(x);
    // Bools are recognised by dtype kind 'b', doubles by numpy's float64 type.
    if (bools ? a.dtype().kind() != 'b' : !py::isinstance<py::array_t<double>>(a))
        throw py::type_error(bools ? "expected a bool array" : "expected a float64 array");
    if (a.ndim() != 1) throw py::value_error("expected a 1-D array");
    // A stride equal to the item size means the array is contiguous; one value or none needs no
    // check.
    if (a.shape(0) > 1 && a.strides(0) != a.itemsize()) throw py::value_error("expected a contiguous array");
    if (!detail::aligned(a)) throw py::value_error("expected an aligned array");
    *size = a.shape(0);
    // The pointer borrows the array's data; the caller keeps the object in Operands::held so that
    // the batch holds it.
    return a.data();
}

// The operands of an element-wise step, checked and kept by the batch.
struct Operands {
    // One entry per operand, in order, each pointing either at the array's data or at a float kept
    // by the batch.
    std::vector<vp::Input> inputs;
    std::vector<py::object> held;  // the arrays read
    // Points into a copy kept by the batch.
    const std::int64_t* starts;    // the result's segments
    py::ssize_t length;            // its values
};

// `kinds` gives each operand's kind: 'd' doubles (or a float), 'b' bools.
Operands element_wise(Batch& batch, const char* kinds, py::tuple operands, py::handle starts, py::tuple begins) {
    const auto n = static_cast<py::ssize_t>(std::strlen(kinds));
    // The begins tuple must have one entry per operand, even when every entry is None.
    if (static_cast<py::ssize_t>(operands.size()) != n || static_cast<py::ssize_t>(begins.size()) != n)
        throw py::value_error("expected " + std::to_string(n) + " operands and their begins");
    const py::ssize_t segments = py::len(starts) - 1;
    const auto s = boundaries(starts, segments);
    batch.check(segments);
    Operands in;
    for (py::ssize_t i = 0; i < n; ++i) {
        const bool bools = kinds[i] == 'b';
        py::handle x = operands[i];
        // A float is accepted only where doubles are expected; its value is copied into the batch
        // so that the pointer outlives this call.
        if (!bools && py::isinstance<py::float_>(x)) {
            if (!begins[i].is_none()) throw py::value_error("a float has no begins");
            in.inputs.push_back({batch.keep(x.cast<double>()), true, nullptr});
            continue;
        }
        py::ssize_t size = 0;
        const void* data = each_array(x, bools, &size);
        // segments one after the other (null) or at their begins
        const std::int64_t* at = nullptr;
        if (!begins[i].is_none()) {
            // The begins are copied into the batch's own tables, because the vector segment_begins
            // returns is a temporary.
            at = batch.keep(segment_begins(begins[i], s.data(), segments, size));
        } else if (s.data()[segments] != size) {
            throw py::value_error("segments must cover the panel");
        }
        in.inputs.push_back({data, false, at});
        in.held.push_back(py::reinterpret_borrow<py::object>(x));
    }
    // Refuses a call where every operand is a float.
    if (in.held.empty()) throw py::type_error("expected at least one array");
    // `s` may be a copy local to this call, so the boundaries the step reads are copied into the
    // batch.
    in.starts = batch.keep(std::vector<std::int64_t>(s.data(), s.data() + segments + 1));
    in.length = s.data()[segments];
    return in;
}

// numpy's loop of `ufunc` over float64 operands and result, or null when it
// has none; `data` gets the loop's data.
vp::Loop1d float_loop(py::handle ufunc, void** data) {
    // numpy.ufunc is looked up once, on first call, and kept for the life of the process.
    static const py::object type = py::module_::import("numpy").attr("ufunc");
    if (!py::isinstance(ufunc, type)) throw py::type_error("expected a numpy ufunc");
    const auto* u = reinterpret_cast<const PyUFuncObject*>(ufunc.ptr());
    // Only ufuncs with one output and one to three inputs are taken; any other returns null, as
    // for a ufunc without a float64 loop.
    if (u->nout != 1 || u->nin < 1 || u->nin > 3) return nullptr;
    for (int i = 0; i < u->ntypes; ++i) {
        // The ufunc's type table holds nargs type codes per loop, in the same order as its
        // functions and data.
        const char* types = u->types + static_cast<std::ptrdiff_t>(i) * u->nargs;
        // The first loop whose inputs and output are all NPY_DOUBLE is used.
        if (std::all_of(types, types + u->nargs, [](char t) { return t == NPY_DOUBLE; })) {
            *data = u->data ? u->data[i] : nullptr;
            return reinterpret_cast<vp::Loop1d>(u->functions[i]);
        }
    }
    return nullptr;
}

// Segment j of a op b, at starts[j] of `out`, by numpy's own loop of the
// operation over the segment, as the walk's call over that instrument's
// values runs it: where two NaNs meet in an addition or a multiplication,
// the one numpy keeps depends on where the pair lies in the array (its loops
// keep the first operand's in whole vectors and the second's in the last
// values), so only its own loop over the same values keeps the same one.
vp::Step arith_step(const std::string& name, vp::Input a, vp::Input b, const std::int64_t* starts, double* out) {
    // Looks up numpy.<name> by name on every call, then uses its float64 loop.
    void* data = nullptr;
    const vp::Loop1d loop = float_loop(py::module_::import("numpy").attr(name.c_str()), &data);
    // Raised as RuntimeError, which pybind11 passes on to Python.
    if (loop == nullptr) throw std::runtime_error("numpy has no float64 loop of " + name);
    return vp::loop_step(loop, data, {a, b}, starts, out);
}

// Registers the Batch class with its arith, each, ufunc, gather and place methods.
void bind_batch(py::module_& m) {
    py::class_<Batch>(m, "Batch",
                      "Steps over the segments of one layout, run segment by segment at once: each step's "
                      "result is handed out when the step is added and filled by run().")
        .def(py::init<py::ssize_t>(), py::arg("segments"))
        .def_property_readonly("segments", &Batch::segments)
        .def("__len__", &Batch::size)
        .def("run", &Batch::run, py::arg("scratch") = std::vector<py::ssize_t>{},
             "Runs the steps and empties the batch: (steps x segments) uint8, the floating-point exceptions "
             "each step raised on each segment in numpy's bits (0 where not watched). The results of the steps "
             "numbered in `scratch` are kept in each task's scratch and never filled: only later steps of the "
             "batch may read them.")
        .def(
            "arith",
            [](Batch& batch, const std::string& name, py::object a, py::object b, py::handle starts,
               py::handle a_begins, py::handle b_begins) {
                // Checks the call and allocates its result before the batch is touched, so a
                // refused call leaves the batch unchanged.
                ArithCall call = arith_call(name, a, b, starts, a_begins, b_begins);
                const py::ssize_t segments = call.starts.shape(0) - 1;
                batch.check(segments);
                // Scalars and begins are copied into the batch; a stored pointer into `call` would
                // not outlive this lambda.
                const auto input = [&batch](const ArithOperand& x, std::vector<std::int64_t> at) -> vp::Input {
                    if (x.is_scalar) return {batch.keep(x.scalar), true, nullptr};
                    return {x.values.data, false, batch.keep(std::move(at))};
                };
                const std::int64_t* s = call.starts.data();
                vp::Step step = arith_step(name, input(call.x, std::move(call.at_a)),
                                           input(call.y, std::move(call.at_b)),
                                           batch.keep(std::vector<std::int64_t>(s, s + segments + 1)),
                                           call.out.mutable_data());
                // The step's work is its number of values.
                step.work = s[segments];
                // a, b and the result are held until run(). The step number is returned so that it
                // can be listed in run(scratch).
                const py::ssize_t index = batch.add(std::move(step), {a, b, call.out});
                return py::make_tuple(call.out, index);
            },
            py::arg("op"), py::arg("a"), py::arg("b"), py::arg("starts"), py::arg("a_begins") = py::none(),
            py::arg("b_begins") = py::none(), "arith over segments as a step: (result, step number).")
        .def(
            "each",
            [](Batch& batch, const std::string& name, py::tuple operands, py::handle starts, py::tuple begins) {
                const EachKind kind = each_kind(name);
                Operands in = element_wise(batch, kind.operands, operands, starts, begins);
                // The result holds bools for comparisons and logical operations, and doubles for
                // everything else.
                py::array out = kind.bools ? py::array(spare_array<bool>(in.length))
                                           : py::array(spare_array<double>(in.length));
                vp::Step step = vp::each_step(kind.op, std::move(in.inputs), in.starts, out.mutable_data(),
                                              kind.bools ? sizeof(bool) : sizeof(double));
                step.work = in.length;
                in.held.push_back(out);
                // Unlike arith, this method returns only the result, not the step number.
                batch.add(std::move(step), std::move(in.held));
                return out;
            },
            py::arg("op"), py::arg("operands"), py::arg("starts"), py::arg("begins"),
            "An element-wise operation (maximum, minimum, less, less_equal, greater, greater_equal, equal, "
            "not_equal, absolute, negative, sign, where, logical_and, logical_or, logical_xor, logical_not, "
            "to_double) as a "
            "step: segment j of each array operand read at its begins[j] (None: one segment after the other), a "
            "float repeated; the result (bools for comparisons and logical operations) to be.")
        .def(
            "ufunc",
            [](Batch& batch, py::handle ufunc, py::tuple operands, py::handle starts, py::tuple begins) -> py::object {
                void* data = nullptr;
                const vp::Loop1d loop = float_loop(ufunc, &data);
                // None when the ufunc has no float64 loop.
                if (loop == nullptr) return py::none();
                // Every input of the ufunc is taken as doubles ('d'), so each operand may be a
                // float64 array or a float.
                const std::string kinds(static_cast<std::size_t>(reinterpret_cast<const PyUFuncObject*>(ufunc.ptr())->nin), 'd');
                Operands in = element_wise(batch, kinds.c_str(), operands, starts, begins);
                auto out = spare_array<double>(in.length);
                vp::Step step = vp::loop_step(loop, data, std::move(in.inputs), in.starts, out.mutable_data());
                // The step's work is counted as eight per value.
                step.work = in.length * 8;
                in.held.push_back(out);
                // The ufunc is held as well, because the loop and its data pointers come from that
                // object.
                in.held.push_back(py::reinterpret_borrow<py::object>(ufunc));
                batch.add(std::move(step), std::move(in.held));
                return std::move(out);
            },
            py::arg("ufunc"), py::arg("operands"), py::arg("starts"), py::arg("begins"),
            "numpy's own loop of a ufunc over float64 operands (float64 arrays read at their begins, or floats) "
            "as a watched step: the result to be, or None when the ufunc has no such loop.")
        .def(
            "gather",
            [](Batch& batch, const py::array& values, py::handle cols, py::object days_object, py::ssize_t skip) {
                // The Traded is read through the Python object, which the step holds so that
                // days.days() stays valid until run().
                const Traded& days = days_object.cast<const Traded&>();
                batch.check(days.size());
                GatherCall call = gather_call(values, cols, days, skip);
                batch.add(vp::gather_step(call.values.view.plane(), call.cols.data(), days.days(), skip,
                                          call.out.mutable_data()),
                          {call.values.array, call.cols, days_object, call.out});
                return call.out;
            },
            py::arg("values"), py::arg("cols"), py::arg("days"), py::arg("skip"), "gather as a step.")
        .def(
            "place",
            [](Batch& batch, const py::array& panel, py::handle starts, py::object days_object, py::handle which,
               py::handle begins, py::handle drop) {
                const Traded& days = days_object.cast<const Traded&>();
                batch.check(days.size());
                PlaceCall call = place_call(panel, starts, days, which, begins, drop);
                const py::ssize_t n = call.which.shape(0);
                // The column lists are built here while the GIL is held; the step reads them from
                // the batch's copies.
                auto [column_starts, columns] = columns_of(call.which.data(), n, days.size());
                // columns without a segment are NaN at once
                double* o = call.out.mutable_data();
                // The step writes only the columns listed in `columns`, so a column with which =
                // -1 is filled with NaN now.
                for (py::ssize_t c = 0; c < n; ++c)
                    if (call.which.data()[c] < 0) std::fill(o + c * days.ndays, o + (c + 1) * days.ndays, std::nan(""));
                batch.add(vp::place_step(call.panel.data, call.starts.data(), batch.keep(std::move(call.begins)),
                                         days.days(), batch.keep(std::move(column_starts)),
                                         batch.keep(std::move(columns)), o, call.dropped, call.drop_row,
                                         call.drop_col),
                          {panel, call.starts, days_object, call.drop, call.out});
                return call.out;
            },
            py::arg("panel"), py::arg("starts"), py::arg("days"), py::arg("which"), py::arg("begins") = py::none(),
            py::arg("drop") = py::none(), "place as a step.");
}

}  // namespace

// Registers the Batch, the Traded class and the panel functions on the module.
void bind_panel(py::module_& m) {
    bind_batch(m);
    // Held by shared_ptr, so that select(), window() and traded() can return new Traded objects
    // that Python owns.
    py::class_<Traded, std::shared_ptr<Traded>>(m, "Traded", "Traded days of instrument after instrument.")
        .def(py::init(&make_traded), py::arg("rows"), py::arg("counts"), py::arg("ndays"))
        .def_property_readonly("ndays", [](const Traded& d) { return d.ndays; })
        .def_property_readonly("counts", [](const Traded& d) {
            // count(j) for each instrument, in order.
            py::array_t<std::int64_t> out(d.size());
            for (std::ptrdiff_t j = 0; j < d.size(); ++j) out.mutable_data()[j] = d.count(j);
            return out;
        })
        .def_property_readonly("rows", [](const Traded& d) {
            // Expands the runs back into row numbers, giving the rows argument make_traded would
            // take.
            py::array_t<std::int64_t> out(d.starts.back());
            std::int64_t* o = out.mutable_data();
            for (const vp::Run& r : d.runs)
                for (std::int64_t t = r.row; t < r.row + r.len; ++t) *o++ = t;
            return out;
        })
        .def(
            "select",
            [](const Traded& d, py::handle keep) {
                // Any array numpy converts to bool is accepted.
                const auto k = integers<bool>(keep, 1, "keep must be a 1-D boolean array");
                if (k.shape(0) != d.size()) throw py::value_error("expected one flag per instrument");
                const bool* flag = k.data();
                auto out = std::make_shared<Traded>();
                out->ndays = d.ndays;
                // The kept instruments' runs are copied in order, and the offset tables are
                // rebuilt to count from the new start.
                for (std::ptrdiff_t j = 0; j < d.size(); ++j) {
                    if (!flag[j]) continue;
                    out->runs.insert(out->runs.end(), d.runs.begin() + d.run_starts[j],
                                     d.runs.begin() + d.run_starts[j + 1]);
                    out->run_starts.push_back(static_cast<std::int64_t>(out->runs.size()));
                    out->starts.push_back(out->starts.back() + d.count(j));
                }
                return out;
            },
            py::arg("keep"), "The traded days of the flagged instruments.")
        .def(
            "window",
            [](const Traded& d, py::ssize_t lo, py::ssize_t n) {
                // Written as lo > ndays - n so that lo + n cannot overflow.
                if (lo < 0 || n < 0 || lo > d.ndays - n) throw py::value_error("rows outside the dates");
                auto out = std::make_shared<Traded>();
                out->ndays = n;
                py::array_t<std::int64_t> before(d.size());
                std::int64_t* b = before.mutable_data();
                const std::int64_t hi = lo + n;
                for (std::ptrdiff_t j = 0; j < d.size(); ++j) {
                    std::int64_t count = 0, earlier = 0;
                    for (std::int64_t r = d.run_starts[j]; r < d.run_starts[j + 1]; ++r) {
                        const vp::Run& run = d.runs[r];
                        // Counts the rows of this run that lie before lo. For run {row 3, len 5}
                        // (rows 3 to 7), lo 5 and n 2, earlier gains 2, and the run becomes {0, 2}
                        // in the window.
                        earlier += std::max<std::int64_t>(std::min(run.row + run.len, lo) - run.row, 0);
                        const std::int64_t first = std::max(run.row, lo), last = std::min(run.row + run.len, hi);
                        if (first < last) {
                            // The runs are shifted so that row lo becomes row 0 of the window.
                            out->runs.push_back({first - lo, last - first});
                            count += last - first;
                        }
                    }
                    b[j] = earlier;
                    out->starts.push_back(out->starts.back() + count);
                    out->run_starts.push_back(static_cast<std::int64_t>(out->runs.size()));
                }
                // Returns the new Traded together with each instrument's count of traded days
                // before the window.
                return py::make_tuple(out, before);
            },
            py::arg("lo"), py::arg("n"),
            "The traded days within rows [lo, lo + n) (row lo as row 0), and each instrument's traded days "
            "before row lo.");

    m.def(
        "traded",
        [](const py::array& values, py::handle cols) {
            const Held v = readable(values, 2);
            const velmora::Plane plane = v.view.plane();
            // The number of columns is taken from cols itself, so it may differ from the number of
            // matrix columns.
            const auto c = columns(cols, py::len(cols), plane.cols);
            const std::ptrdiff_t n = c.shape(0);
            auto out = std::make_shared<Traded>();
            out->ndays = plane.rows;
            {
                WithoutGil released;
                // Each column gets its own run vector, filled by vp::traded without the GIL. Only
                // C++ objects are touched until the block ends.
                std::vector<std::vector<vp::Run>> runs(static_cast<std::size_t>(n));
                vp::traded(plane, c.data(), n, runs.data());
                for (const auto& r : runs) {
                    std::int64_t count = 0;
                    for (const vp::Run& run : r) count += run.len;
                    out->runs.insert(out->runs.end(), r.begin(), r.end());
                    out->starts.push_back(out->starts.back() + count);
                    out->run_starts.push_back(static_cast<std::int64_t>(out->runs.size()));
                }
            }
            return out;
        },
        py::arg("values"), py::arg("cols"),
        "The rows holding a value > 0 of each given column of a 2-D float64 array (-1: no column, no rows).");

    m.def(
        "gather",
        [](const py::array& values, py::handle cols, const Traded& days, py::ssize_t skip) {
            // The same checks as the batch's gather, but the kernel runs here at once.
            GatherCall call = gather_call(values, cols, days, skip);
            const velmora::Plane plane = call.values.view.plane();
            double* o = call.out.mutable_data();
            {
                WithoutGil released;
                vp::gather(plane, call.cols.data(), days.days(), skip, o);
            }
            return call.out;
        },
        py::arg("values"), py::arg("cols"), py::arg("days"), py::arg("skip"),
        "Column cols[j] of a 2-D float64 array (NaN for -1) on instrument j's traded days but the first "
        "`skip`, instrument after instrument.");

    m.def(
        "place",
        [](const py::array& panel, py::handle starts, const Traded& days, py::handle which, py::handle begins,
           py::handle drop) {
            // Unlike the batch's place, this hands `which` to the kernel directly, including its
            // -1 entries.
            PlaceCall call = place_call(panel, starts, days, which, begins, drop);
            double* o = call.out.mutable_data();
            {
                WithoutGil released;
                vp::place(call.panel.data, call.starts.data(), call.begins.data(), days.days(), call.which.data(),
                          call.which.shape(0), o, call.dropped, call.drop_row, call.drop_col);
            }
            return call.out;
        },
        py::arg("panel"), py::arg("starts"), py::arg("days"), py::arg("which"), py::arg("begins") = py::none(),
        py::arg("drop") = py::none(),
        "A dates x len(which) column-major matrix: column c holds segment which[c] on the last of its traded "
        "days, NaN elsewhere (all NaN for -1) and where `drop` (bool, dates x len(which)) is True. Segment j "
        "holds starts[j + 1] - starts[j] values, read at begins[j] (default: one segment after the other).");
    m.def(
        "zero_signs",
        [](const py::array& data, py::handle starts, py::handle begins) {
            const SegmentedPanel p(data, starts, begins);
            WithoutGil released;
            // The count is returned as a C++ value; pybind11 converts it after the lambda has
            // returned, when the GIL is back.
            return vp::zero_signs(p.d.data, p.at.data(), p.s.data(), p.m);
        },
        py::arg("data"), py::arg("starts"), py::arg("begins") = py::none(),
        "The zeros among the segments of a 1-D float64 panel (segment j: starts[j + 1] - starts[j] values read "
        "at begins[j], default one after the other): 1 when a 0.0 is, 2 when a -0.0 is, or'ed.");
    m.def(
        "compact",
        [](const py::array& data, py::handle starts, py::handle begins) {
            const SegmentedPanel p(data, starts, begins);
            // One value per segment value; the segments are laid one after the other with no gaps.
            py::array_t<double> out(p.s.data()[p.m]);
            double* o = out.mutable_data();
            {
                WithoutGil released;
                vp::compact(p.d.data, p.at.data(), p.s.data(), p.m, o);
            }
            return out;
        },
        py::arg("data"), py::arg("starts"), py::arg("begins"),
        "Segment j of a 1-D float64 panel, starts[j + 1] - starts[j] values read at begins[j], laid one after "
        "the other.");
    m.def(
        "_test_arith",
        [](const std::string& name, py::handle a, py::handle b, py::handle starts, py::handle a_begins,
           py::handle b_begins) {
            // Without starts, the two whole arrays (or a float and an array) are combined by
            // vp::arith in one call.
            if (starts.is_none()) {
                const vp::Arith op = arith_op(name);
                const ArithOperand x = arith_operand(a), y = arith_operand(b);
                if (x.is_scalar && y.is_scalar) throw py::type_error("expected at least one array");
                // Begins are meaningful only with starts, so they are refused here.
                if (!a_begins.is_none() || !b_begins.is_none())
                    throw py::value_error("begins need the segments' starts");
                const vp::Operand va{x.is_scalar ? &x.scalar : x.values.data, x.is_scalar};
                const vp::Operand vb{y.is_scalar ? &y.scalar : y.values.data, y.is_scalar};
                // The length comes from the array operand; two arrays must match it exactly.
                const py::ssize_t n = x.is_scalar ? y.values.size() : x.values.size();
                if (!x.is_scalar && !y.is_scalar && y.values.size() != n)
                    throw py::value_error("the arrays must have the same length");
                py::array_t<double> out(n);
                double* o = out.mutable_data();
                std::uint8_t bits;
                {
                    WithoutGil released;
                    bits = vp::arith(op, va, vb, n, o);
                }
                return py::make_tuple(std::move(out), bits);
            }
            // one step, run at once
            ArithCall call = arith_call(name, a, b, starts, a_begins, b_begins);
            const py::ssize_t m = call.starts.shape(0) - 1;
            // Pointers into `call` and its vectors are enough here, because the step runs before
            // this frame ends.
            const auto input = [](const ArithOperand& x, const std::vector<std::int64_t>& at) -> vp::Input {
                if (x.is_scalar) return {&x.scalar, true, nullptr};
                return {x.values.data, false, at.data()};
            };
            vp::Step step = arith_step(name, input(call.x, call.at_a), input(call.y, call.at_b), call.starts.data(),
                                       call.out.mutable_data());
            step.work = call.starts.data()[m];
            std::vector<std::uint8_t> flags(static_cast<std::size_t>(m));
            {
                WithoutGil released;
                vp::run_steps({std::move(step)}, m, flags.data());
            }
            // The per-segment flags are or'ed into one set of exception bits for the whole call.
            std::uint8_t bits = 0;
            for (std::uint8_t f : flags) bits |= f;
            return py::make_tuple(std::move(call.out), bits);
        },
        py::arg("op"), py::arg("a"), py::arg("b"), py::arg("starts") = py::none(), py::arg("a_begins") = py::none(),
        py::arg("b_begins") = py::none(),
        "For tests (the engine adds arith to a Batch): a op b element by element (op: add, subtract, "
        "multiply or divide) over 1-D float64 arrays or a float and an array, and the floating-point "
        "exceptions raised in numpy's bits (1 divide by zero, 2 overflow, 4 underflow, 8 invalid). With "
        "`starts`, segment by segment by numpy's own loop (a NaN's bits as numpy's call on the segment gives "
        "them): segment j of the result (at starts[j]) from segment j of each array operand, read at its "
        "begins[j] (default: one segment after the other).");
}

}  // namespace velmora_bind
