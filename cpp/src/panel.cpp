/*
 * Moves per-instrument data between a dense rows-by-instruments plane and a packed layout where
 * each instrument's traded days form one segment, and runs element-wise operations over it. traded
 * finds runs of positive rows, gather copies those days into segments, place spreads segments back
 * into full date columns with NaN between, and compact packs offset segments. run_steps runs every
 * step on one segment before the next, so a step's result can sit in a per-thread scratch slot
 * that later steps read. Floating-point exceptions come back as numpy's flag bits.
 */
#include "velmora/panel.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "velmora/fp_bits.hpp"
#include "velmora/parallel.hpp"
#include "velmora/platform.hpp"

namespace velmora::panel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Calls f(row, pos, n) for the pieces of instrument j's runs that hold its
// traded days from position `from` on: rows row.. are positions pos.. .
template <class F>
void each_run(const Days& days, std::ptrdiff_t j, std::int64_t from, const F& f) {
    // pos counts instrument j's traded days passed so far; runs wholly before from are skipped and
    // the first reaching it is cut. Example: runs (row 3, len 4) and (row 10, len 2) with from 5
    // skip the first and call f(11, 5, 1).
    std::int64_t pos = 0;
    for (std::int64_t r = days.run_starts[j]; r < days.run_starts[j + 1]; ++r) {
        std::int64_t row = days.runs[r].row, n = days.runs[r].len;
        if (pos + n > from) {
            const std::int64_t cut = std::max<std::int64_t>(from - pos, 0);
            f(row + cut, pos + cut, n - cut);
        }
        pos += n;
    }
}

// Values per chunk of an element-wise operation: a few pages of each operand.
constexpr std::ptrdiff_t kChunk = 1 << 13;

// out[i] = f(a[i], b[i]) over [0, n); a scalar operand is read once. Each
// operation is one IEEE operation per element: no contraction, no reordering.
template <class F>
[[gnu::always_inline]] inline void apply(const F& f, Operand a, Operand b, std::ptrdiff_t n, double* out) {
    const double* x = a.data;
    const double* y = b.data;
    if (a.scalar) {
        const double s = *x;
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = f(s, y[i]);
    } else if (b.scalar) {
        const double s = *y;
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = f(x[i], s);
    } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = f(x[i], y[i]);
    }
}

// The loops, also built for AVX2 where the compiler clones (wider registers,
// the same IEEE operations).
#if VELMORA_TARGET_CLONES
#define VELMORA_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define VELMORA_AVX2_CLONES
#endif
// Each expansion defines one named loop passing a lambda to apply, which is forced inline so every
// loop gets its own copy.
#define VELMORA_ARITH_LOOP(NAME, EXPR)                                                   \
    VELMORA_AVX2_CLONES void NAME(Operand a, Operand b, std::ptrdiff_t n, double* out) { \
        apply([](double x, double y) { return EXPR; }, a, b, n, out);                      \
    }
VELMORA_ARITH_LOOP(add_loop, x + y)
VELMORA_ARITH_LOOP(subtract_loop, x - y)
VELMORA_ARITH_LOOP(multiply_loop, x * y)
VELMORA_ARITH_LOOP(divide_loop, x / y)
#undef VELMORA_ARITH_LOOP
#undef VELMORA_AVX2_CLONES

Operand at(Operand o, std::ptrdiff_t i) { return o.scalar ? o : Operand{o.data + i, false}; }

using Loop = void (*)(Operand, Operand, std::ptrdiff_t, double*);

// The floating-point exceptions raised since the last clear, in numpy's bits.
std::uint8_t raised_bits() {
    return numpy_bits(velmora::raised());
}

std::uint8_t any_bits(const std::vector<std::uint8_t>& bits) {
    std::uint8_t all = 0;
    for (std::uint8_t b : bits) all |= b;
    return all;
}

// Chunks round up: n of 20000 gives 8192, 8192 and 3616 values. Each chunk clears its thread's
// exception flags, runs, and reads them on the same thread, so its byte covers just that chunk;
// each task writes only its own slot, ORed after all finish.
std::uint8_t chunked(Loop loop, Operand a, Operand b, std::ptrdiff_t n, double* out) {
    const std::ptrdiff_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(chunks), 0);
    parallel::for_each(chunks, n, [&](std::ptrdiff_t c) {
        const std::ptrdiff_t lo = c * kChunk, len = std::min(kChunk, n - lo);
        clear_raised();
        loop(at(a, lo), at(b, lo), len, out + lo);
        bits[c] = raised_bits();
    });
    return any_bits(bits);
}

Loop loop_of(Arith op) {
    switch (op) {
        case Arith::add: return add_loop;
        case Arith::subtract: return subtract_loop;
        case Arith::multiply: return multiply_loop;
        case Arith::divide: return divide_loop;
    }
    return add_loop;
}

}  // namespace

// runs[j] receives the maximal stretches of consecutive rows above zero as start row and length;
// NaN and zero end a run, and a negative column index leaves none. Example: a column 0, 1, 2, 0, 5
// gives runs (1, 2) and (4, 1).
void traded(const Plane& values, const std::int64_t* cols, std::ptrdiff_t m, std::vector<Run>* runs) {
    parallel::for_each(m, m * values.rows, [&](std::ptrdiff_t j) {
        std::vector<Run>& out = runs[j];
        out.clear();
        if (cols[j] < 0) return;
        const double* x = values.data + cols[j] * values.col_stride;
        bool before = false;
        for (std::ptrdiff_t t = 0; t < values.rows; ++t) {
            const bool now = x[t * values.row_stride] > 0;
            if (now && !before) out.push_back({t, 0});
            if (now) ++out.back().len;
            before = now;
        }
    });
}

namespace {

// Instrument j's values of gather().
void gather_segment(const Plane& values, const std::int64_t* cols, const Days& days, std::ptrdiff_t skip,
                    double* out, std::ptrdiff_t j) {
    // Each instrument drops its first skip traded days, so its output starts j*skip places before
    // days.starts[j]: with starts 0, 5, 12 and skip 2, instrument 1 writes 5 values from position
    // 3.
    double* o = out + (days.starts[j] - j * skip);
    if (cols[j] < 0) {
        std::fill(o, o + (days.starts[j + 1] - days.starts[j] - skip), kNaN);
        return;
    }
    const double* x = values.data + cols[j] * values.col_stride;
    const std::ptrdiff_t rs = values.row_stride;
    each_run(days, j, skip, [&](std::int64_t row, std::int64_t pos, std::int64_t n) {
        // A unit row stride means the column is contiguous, so each run piece is one block copy.
        if (rs == 1) {
            std::memcpy(o + (pos - skip), x + row, static_cast<std::size_t>(n) * sizeof(double));
        } else {
            for (std::int64_t i = 0; i < n; ++i) o[pos - skip + i] = x[(row + i) * rs];
        }
    });
}

}  // namespace

void gather(const Plane& values, const std::int64_t* cols, const Days& days, std::ptrdiff_t skip, double* out) {
    // the frames are mostly read from memory, not cache: several threads fetch faster
    parallel::for_each(days.m, days.starts[days.m],
                       [&](std::ptrdiff_t j) { gather_segment(values, cols, days, skip, out, j); });
}

namespace {

// One column of place(): segment j on the last of instrument j's traded days.
void place_column(const double* panel, const std::int64_t* panel_starts, const std::int64_t* begins,
                  const Days& days, std::int64_t j, double* o) {
    // The segment holds only the last len traded days: 7 traded days and a segment of 3 give from
    // 4, so segment value 0 lands on the fifth traded day.
    const std::int64_t len = panel_starts[j + 1] - panel_starts[j];
    const std::int64_t from = days.starts[j + 1] - days.starts[j] - len;
    const double* v = panel + begins[j];
    std::int64_t filled = 0;  // rows before this one are written
    each_run(days, j, from, [&](std::int64_t row, std::int64_t pos, std::int64_t k) {
        // Untraded rows between pieces get NaN; the final fill covers rows after the last piece,
        // or the whole column when none is reached.
        std::fill(o + filled, o + row, kNaN);
        std::memcpy(o + row, v + (pos - from), static_cast<std::size_t>(k) * sizeof(double));
        filled = row + k;
    });
    std::fill(o + filled, o + days.ndays, kNaN);
}

// Column c of place(), segment j (none when negative), NaN where dropped.
void place_one(const double* panel, const std::int64_t* panel_starts, const std::int64_t* begins, const Days& days,
               std::int64_t j, std::ptrdiff_t c, double* out, const std::uint8_t* drop, std::ptrdiff_t drop_row,
               std::ptrdiff_t drop_col) {
    const std::ptrdiff_t ndays = days.ndays;
    double* o = out + c * ndays;
    if (j < 0) {
        std::fill(o, o + ndays, kNaN);
        return;
    }
    place_column(panel, panel_starts, begins, days, j, o);
    if (drop == nullptr) return;
    // The drop mask is addressed by element strides per row and column; a nonzero byte blanks that
    // row after placing.
    const std::uint8_t* d = drop + c * drop_col;
    for (std::ptrdiff_t r = 0; r < ndays; ++r)
        if (d[r * drop_row]) o[r] = kNaN;
}

}  // namespace

void place(const double* panel, const std::int64_t* panel_starts, const std::int64_t* begins, const Days& days,
           const std::int64_t* which, std::ptrdiff_t n, double* out, const std::uint8_t* drop,
           std::ptrdiff_t drop_row, std::ptrdiff_t drop_col) {
    parallel::for_each(n, n * days.ndays, [&](std::ptrdiff_t c) {
        place_one(panel, panel_starts, begins, days, which[c], c, out, drop, drop_row, drop_col);
    });
}

// Copies each segment from its own offset begins[j] to starts[j], so out is packed in instrument
// order.
void compact(const double* data, const std::int64_t* begins, const std::int64_t* starts, std::ptrdiff_t m,
             double* out) {
    parallel::for_each(m, starts[m], [&](std::ptrdiff_t j) {
        const std::int64_t n = starts[j + 1] - starts[j];
        if (n > 0) std::memcpy(out + starts[j], data + begins[j], static_cast<std::size_t>(n) * sizeof(double));
    });
}

// Returns bit 1 if any segment holds +0.0 and bit 2 if any holds -0.0; each task writes only
// found[j].
int zero_signs(const double* data, const std::int64_t* begins, const std::int64_t* starts, std::ptrdiff_t m) {
    std::vector<std::uint8_t> found(static_cast<std::size_t>(m), 0);
    parallel::for_each(m, starts[m], [&](std::ptrdiff_t j) {
        const double* x = data + begins[j];
        std::uint8_t signs = 0;
        for (std::int64_t i = 0, n = starts[j + 1] - starts[j]; i < n; ++i)
            if (x[i] == 0.0) signs |= std::signbit(x[i]) ? 2 : 1;
        found[static_cast<std::size_t>(j)] = signs;
    });
    int all = 0;
    for (std::uint8_t f : found) all |= f;
    return all;
}

std::uint8_t arith(Arith op, Operand a, Operand b, std::ptrdiff_t n, double* out) {
    return chunked(loop_of(op), a, b, n, out);
}

namespace {

constexpr std::size_t kMostReads = 4;
constexpr std::size_t kLine = 64;

// a thread's scratch for the steps of its segments
thread_local std::vector<char> segment_scratch;
[[maybe_unused]] const bool touched = parallel::at_thread_start([] { parallel::touch(segment_scratch); });

// Where step results kept in scratch lie in each task's buffer, and which
// earlier step's result each step reads.
struct Scratch {
    std::vector<std::size_t> offset;  // bytes into the buffer, per step kept in scratch
    std::vector<int> producer;        // per step and read: the step whose result it is, or -1
    std::size_t bytes = 0;
};

// out_starts[j] less the j*out_lag elements dropped by earlier segments, matching gather's layout
// when out_lag is skip.
std::int64_t segment_at(const Step& step, std::ptrdiff_t j) { return step.out_starts[j] - j * step.out_lag; }

// Each written array maps to its latest writer, recorded after that step's reads, so a read finds
// the nearest earlier producer. A scratch step's slot fits its longest segment: 100 doubles are
// 800 bytes, rounded to 832.
Scratch lay_out(const std::vector<Step>& steps, std::ptrdiff_t m, const std::vector<bool>& scratch) {
    const std::size_t n = steps.size();
    Scratch s;
    s.offset.assign(n, 0);
    s.producer.assign(n * kMostReads, -1);
    if (scratch.empty()) return s;  // every step reads the arrays it was given
    std::unordered_map<const void*, int> result_of;
    for (std::size_t i = 0; i < n; ++i) {
        const Step& step = steps[i];
        for (std::size_t k = 0; k < step.reads.size(); ++k) {
            const auto found = result_of.find(step.reads[k]);
            if (found != result_of.end()) s.producer[i * kMostReads + k] = found->second;
        }
        if (scratch[i]) {
            std::int64_t most = 0;
            for (std::ptrdiff_t j = 0; j < m; ++j) most = std::max(most, segment_at(step, j + 1) - segment_at(step, j));
            s.offset[i] = s.bytes;
            s.bytes += (static_cast<std::size_t>(most) * step.item + kLine - 1) / kLine * kLine;
        }
        if (step.writes != nullptr) result_of[step.writes] = static_cast<int>(i);
    }
    return s;
}

}  // namespace

// All steps run for segment j, in order and in one task, before the next segment, so a scratch
// result is read by later steps on the same thread before the buffer is reused. Throws before any
// work if a step reads more than kMostReads arrays; flags takes one byte per step and segment, at
// i*m+j.
void run_steps(const std::vector<Step>& steps, std::ptrdiff_t m, std::uint8_t* flags,
               const std::vector<bool>& scratch) {
    std::ptrdiff_t work = 0;
    for (const Step& step : steps) {
        work += step.work;
        if (step.reads.size() > kMostReads) throw std::invalid_argument("a step reads too many arrays");
    }
    const Scratch layout = lay_out(steps, m, scratch);
    const auto n = static_cast<std::ptrdiff_t>(steps.size());
    const auto in_scratch = [&](std::size_t i) { return !scratch.empty() && scratch[i]; };
    const auto segment = [&](std::ptrdiff_t j) {
        std::vector<char>& buffer = segment_scratch;
        // The spare line lets base round up to a kLine boundary with layout.bytes still behind it.
        if (buffer.size() < layout.bytes + kLine) buffer.resize(layout.bytes + kLine);
        // line-aligned start of this task's scratch
        const auto base = (reinterpret_cast<std::uintptr_t>(buffer.data()) + kLine - 1) / kLine * kLine;
        // the base pointer from which step p's own offset finds its segment j in scratch
        const auto relocated = [&](std::size_t p) {
            const Step& step = steps[p];
            // Steps index output by the segment's global start, so the base moves back that many
            // items: offset 0, a segment start of 1000 and 8-byte items put it 8000 bytes before
            // the slot.
            return reinterpret_cast<void*>(base + layout.offset[p] -
                                           static_cast<std::uintptr_t>(segment_at(step, j)) * step.item);
        };
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const auto si = static_cast<std::size_t>(i);
            const Step& step = steps[si];
            const void* in[kMostReads];
            for (std::size_t k = 0; k < step.reads.size(); ++k) {
                const int p = layout.producer[si * kMostReads + k];
                // A read whose producer is in scratch goes to that producer's relocated base,
                // which holds segment j only at the producer's segment start.
                in[k] = p >= 0 && in_scratch(static_cast<std::size_t>(p)) ? relocated(static_cast<std::size_t>(p))
                                                                          : step.reads[k];
            }
            const Bases bases{in, in_scratch(si) ? relocated(si) : step.writes};
            // Clearing just before a watched body makes the bits read after it belong to this step
            // and segment alone.
            if (step.watch) clear_raised();
            const std::uint8_t own = step.body(j, bases);
            flags[i * m + j] = static_cast<std::uint8_t>(own | (step.watch ? raised_bits() : 0));
        }
    };
    // m of 10 with 4 per task gives 3 tasks: segments 0 to 3, 4 to 7 and 8 to 9.
    const std::ptrdiff_t each = parallel::task_size(m);
    parallel::for_each((m + each - 1) / each, work, [&](std::ptrdiff_t t) {
        for (std::ptrdiff_t j = t * each, end = std::min(m, j + each); j < end; ++j) segment(j);
    });
}

Step gather_step(const Plane& values, const std::int64_t* cols, const Days& days, std::ptrdiff_t skip,
                 double* out) {
    Step step;
    // bases.out is out or a relocated scratch base; out_lag of skip makes segment_at agree with
    // gather_segment's offsets.
    step.body = [=](std::ptrdiff_t j, const Bases& bases) -> std::uint8_t {
        gather_segment(values, cols, days, skip, static_cast<double*>(bases.out), j);
        return 0;
    };
    step.work = days.starts[days.m];
    step.writes = out;
    step.item = sizeof(double);
    step.out_starts = days.starts;
    step.out_lag = skip;
    return step;
}

Step place_step(const double* panel, const std::int64_t* panel_starts, const std::int64_t* begins,
                const Days& days, const std::int64_t* column_starts, const std::int64_t* columns, double* out,
                const std::uint8_t* drop, std::ptrdiff_t drop_row, std::ptrdiff_t drop_col) {
    Step step;
    // the result is a matrix, never kept in scratch: it has no segments
    step.body = [=](std::ptrdiff_t j, const Bases& bases) -> std::uint8_t {
        // The panel arrives through bases.in[0], possibly an earlier step's scratch slot; every
        // output column listed for segment j is placed from it.
        const auto* p = static_cast<const double*>(bases.in[0]);
        for (std::int64_t i = column_starts[j]; i < column_starts[j + 1]; ++i)
            place_one(p, panel_starts, begins, days, j, columns[i], out, drop, drop_row, drop_col);
        return 0;
    };
    step.work = column_starts[days.m] * days.ndays;
    step.reads.push_back(panel);
    return step;
}

namespace {

// Segment j of an input: its values, or its one value repeated.
template <class T>
struct Reader {
    const T* p;
    bool scalar;
    T operator[](std::ptrdiff_t i) const { return scalar ? p[0] : p[i]; }
};

template <class T>
Reader<T> reader(const Input& in, const std::int64_t* starts, std::ptrdiff_t j) {
    const T* p = static_cast<const T*>(in.data);
    if (in.scalar) return {p, true};
    // Array inputs start segment j at their own begins[j] when given, else at starts[j].
    return {p + (in.begins ? in.begins[j] : starts[j]), false};
}

// numpy's maximum and minimum: the first NaN, else the greater (smaller), the
// second of two equal operands
inline double maximum(double x, double y) { return x != x ? x : (y != y ? y : (x > y ? x : y)); }
// Equal operands give y: minimum(-0.0, 0.0) returns 0.0.
inline double minimum(double x, double y) { return x != x ? x : (y != y ? y : (x < y ? x : y)); }

// NaN passes through, and -0.0 gives 0.0 because it compares equal to zero.
inline double sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : (x == 0.0 ? 0.0 : x)); }

template <class Out, class F>
void each_loop(std::ptrdiff_t n, Out* o, const F& f) {
    for (std::ptrdiff_t i = 0; i < n; ++i) o[i] = f(i);
}

// Double and bool outputs are both indexed by starts[j]; op decides which one is written.
void each_segment(Each op, const Input* in, const std::int64_t* starts, void* out, std::ptrdiff_t j) {
    const std::ptrdiff_t n = starts[j + 1] - starts[j];
    double* od = static_cast<double*>(out) + starts[j];
    bool* ob = static_cast<bool*>(out) + starts[j];
    switch (op) {
        case Each::maximum:
        case Each::minimum: {
            const auto x = reader<double>(in[0], starts, j), y = reader<double>(in[1], starts, j);
            if (op == Each::maximum) each_loop(n, od, [&](std::ptrdiff_t i) { return maximum(x[i], y[i]); });
            else each_loop(n, od, [&](std::ptrdiff_t i) { return minimum(x[i], y[i]); });
            return;
        }
        case Each::less:
        case Each::less_equal:
        case Each::greater:
        case Each::greater_equal:
        case Each::equal:
        case Each::not_equal: {
            const auto x = reader<double>(in[0], starts, j), y = reader<double>(in[1], starts, j);
            switch (op) {
                // The isless family gives false on NaN without raising invalid; equal gives false
                // and not_equal true.
                case Each::less: each_loop(n, ob, [&](std::ptrdiff_t i) { return std::isless(x[i], y[i]); }); break;
                case Each::less_equal:
                    each_loop(n, ob, [&](std::ptrdiff_t i) { return std::islessequal(x[i], y[i]); });
                    break;
                case Each::greater:
                    each_loop(n, ob, [&](std::ptrdiff_t i) { return std::isgreater(x[i], y[i]); });
                    break;
                case Each::greater_equal:
                    each_loop(n, ob, [&](std::ptrdiff_t i) { return std::isgreaterequal(x[i], y[i]); });
                    break;
                case Each::equal: each_loop(n, ob, [&](std::ptrdiff_t i) { return x[i] == y[i]; }); break;
                default: each_loop(n, ob, [&](std::ptrdiff_t i) { return x[i] != y[i]; }); break;
            }
            return;
        }
        case Each::absolute:
        case Each::negative:
        case Each::sign: {
            const auto x = reader<double>(in[0], starts, j);
            if (op == Each::absolute) each_loop(n, od, [&](std::ptrdiff_t i) { return std::fabs(x[i]); });
            else if (op == Each::negative) each_loop(n, od, [&](std::ptrdiff_t i) { return -x[i]; });
            else each_loop(n, od, [&](std::ptrdiff_t i) { return sign(x[i]); });
            return;
        }
        case Each::where: {
            const auto c = reader<std::uint8_t>(in[0], starts, j);
            const auto x = reader<double>(in[1], starts, j), y = reader<double>(in[2], starts, j);
            each_loop(n, od, [&](std::ptrdiff_t i) { return c[i] != 0 ? x[i] : y[i]; });
            return;
        }
        case Each::to_double: {
            const auto x = reader<std::uint8_t>(in[0], starts, j);
            each_loop(n, od, [&](std::ptrdiff_t i) { return x[i] != 0 ? 1.0 : 0.0; });
            return;
        }
        case Each::logical_not: {
            const auto x = reader<std::uint8_t>(in[0], starts, j);
            each_loop(n, ob, [&](std::ptrdiff_t i) { return x[i] == 0; });
            return;
        }
        case Each::logical_and:
        case Each::logical_or:
        case Each::logical_xor: {
            const auto x = reader<std::uint8_t>(in[0], starts, j), y = reader<std::uint8_t>(in[1], starts, j);
            if (op == Each::logical_and) each_loop(n, ob, [&](std::ptrdiff_t i) { return x[i] != 0 && y[i] != 0; });
            else if (op == Each::logical_or) each_loop(n, ob, [&](std::ptrdiff_t i) { return x[i] != 0 || y[i] != 0; });
            else each_loop(n, ob, [&](std::ptrdiff_t i) { return (x[i] != 0) != (y[i] != 0); });
            return;
        }
    }
}

}  // namespace

// Only array inputs become reads, in input order, and the body takes them back from bases.in in
// that order, so a scratch producer's slot replaces the array; item is the output element's byte
// size.
Step each_step(Each op, std::vector<Input> inputs, const std::int64_t* starts, void* out, std::size_t item) {
    Step step;
    for (const Input& in : inputs)
        if (!in.scalar) step.reads.push_back(in.data);
    // the array operands are read through the batch's bases, in order
    step.body = [op, inputs = std::move(inputs), starts](std::ptrdiff_t j, const Bases& bases) -> std::uint8_t {
        Input at[3];
        std::size_t k = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            at[i] = inputs[i];
            if (!at[i].scalar) at[i].data = bases.in[k++];
        }
        each_segment(op, at, starts, bases.out, j);
        return 0;
    };
    step.writes = out;
    step.item = item;
    step.out_starts = starts;
    return step;
}

// Calls the loop in numpy's inner-loop form: argument pointers, length, byte strides and data.
// Array inputs point at segment j with stride 8; scalars get stride 0 so their one value is
// reread; the output comes last. Watched, so exceptions are reported per segment.
Step loop_step(Loop1d loop, void* data, std::vector<Input> inputs, const std::int64_t* starts, double* out) {
    Step step;
    for (const Input& in : inputs)
        if (!in.scalar) step.reads.push_back(in.data);
    step.body = [loop, data, inputs = std::move(inputs), starts](std::ptrdiff_t j,
                                                                 const Bases& bases) -> std::uint8_t {
        char* args[4];
        std::ptrdiff_t steps[4];
        std::size_t k = 0, i = 0;
        for (; i < inputs.size(); ++i) {
            const Input& in = inputs[i];
            const auto* x = static_cast<const double*>(in.scalar ? in.data : bases.in[k++]);
            if (!in.scalar) x += in.begins ? in.begins[j] : starts[j];
            args[i] = const_cast<char*>(reinterpret_cast<const char*>(x));
            steps[i] = in.scalar ? 0 : static_cast<std::ptrdiff_t>(sizeof(double));
        }
        args[i] = reinterpret_cast<char*>(static_cast<double*>(bases.out) + starts[j]);
        steps[i] = sizeof(double);
        const std::ptrdiff_t n = starts[j + 1] - starts[j];
        if (n > 0) loop(args, &n, steps, data);
        return 0;
    };
    step.watch = true;
    step.writes = out;
    step.item = sizeof(double);
    step.out_starts = starts;
    return step;
}

}  // namespace velmora::panel
