#pragma once
// The whole-panel layout of a factor tree: every instrument's values over its
// traded days, oldest first, one segment after the other. An instrument's
// traded days are runs of consecutive rows of the date index; segment j of a
// panel sits at [starts[j], starts[j + 1]). Values are only moved, never
// computed, so every bit (signed zeros, NaN payloads) is kept. The callers
// check the bounds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "velmora/views.hpp"

namespace velmora::panel {

// Rows [row, row + len) of the date index.
struct Run {
    std::int64_t row;
    std::int64_t len;
};

// The traded days of m instruments: instrument j's runs are
// runs[run_starts[j] .. run_starts[j + 1]), in date order, and hold
// starts[j + 1] - starts[j] rows.
struct Days {
    const Run* runs;
    const std::int64_t* run_starts;
    const std::int64_t* starts;
    std::ptrdiff_t m;
    std::ptrdiff_t ndays;
};

// runs[j]: the runs of rows of column cols[j] of `values` that hold a value
// > 0 (none when cols[j] < 0); `runs` holds m vectors.
void traded(const Plane& values, const std::int64_t* cols, std::ptrdiff_t m, std::vector<Run>* runs);

// out: for instrument j, values[row, cols[j]] (NaN when cols[j] < 0) on its
// traded days but the first `skip`; instrument j lands at starts[j] - j * skip.
void gather(const Plane& values, const std::int64_t* cols, const Days& days, std::ptrdiff_t skip, double* out);

// out (ndays x n, column-major): column c holds segment which[c] of `panel`
// (segment j: panel_starts[j + 1] - panel_starts[j] values read at begins[j],
// no more than instrument j's traded days) on the last of instrument j's
// traded days, NaN on every other row; a column whose which[c] is negative is
// all NaN. With `drop` (nullptr: none), also NaN where drop[r * drop_row +
// c * drop_col] is nonzero (strides in bytes).
void place(const double* panel, const std::int64_t* panel_starts, const std::int64_t* begins, const Days& days,
           const std::int64_t* which, std::ptrdiff_t n, double* out, const std::uint8_t* drop = nullptr,
           std::ptrdiff_t drop_row = 0, std::ptrdiff_t drop_col = 0);

// out: segment j of `data` read at begins[j], starts[j + 1] - starts[j] values,
// laid at starts[j] (one after the other).
void compact(const double* data, const std::int64_t* begins, const std::int64_t* starts, std::ptrdiff_t m,
             double* out);


// The zeros among the values of segment j (starts[j + 1] - starts[j] values
// read at begins[j]) for every j: 1 when a 0.0 is, 2 when a -0.0 is, or'ed.
int zero_signs(const double* data, const std::int64_t* begins, const std::int64_t* starts, std::ptrdiff_t m);

// The element-wise IEEE operations that give numpy's float64 results bit for
// bit (one rounding per element, NaN payloads aside).
enum class Arith { add, subtract, multiply, divide };

// An operand of arith: n values, or one value repeated (a scalar).
struct Operand {
    const double* data;
    bool scalar;
};

// out[i] = a[i] op b[i] for i in [0, n), in parallel; gives the floating-point
// exceptions raised in numpy's error bits (1 divide by zero, 2 overflow,
// 4 underflow, 8 invalid; 0 for none).
std::uint8_t arith(Arith op, Operand a, Operand b, std::ptrdiff_t n, double* out);

// Element-wise operations beside arith that give numpy's ufuncs' results bit
// for bit and raise no floating-point exception on any value (numpy warns of
// none of them):
//   maximum, minimum    numpy's: the first operand when it is NaN, else the
//                       second when NaN, else the greater (smaller), the second
//                       of two equal ones (so 0.0 and -0.0 give the second)
//   less .. not_equal   quiet comparisons: NaN compares unequal to everything
//   absolute, negative  the sign bit cleared, flipped (NaN included)
//   sign                1.0, -1.0, 0.0 for either zero, a NaN itself
//   where               c ? x : y, c a bool
//   logical_*           of bools (bytes 0 and 1), giving bools
//   to_double           a bool as numpy casts it: 1.0 or 0.0
enum class Each {
    maximum, minimum,
    less, less_equal, greater, greater_equal, equal, not_equal,
    absolute, negative, sign,
    where,
    logical_and, logical_or, logical_xor, logical_not,
    to_double
};

// An operand of an element-wise step: doubles (or bools, as bytes) read at
// begins[j] for segment j (one after the other when begins is null), or one
// double repeated.
struct Input {
    const void* data;
    bool scalar;
    const std::int64_t* begins;
};

// A batch runs a list of steps over the m segments of one layout, segment by
// segment: one task takes segment j through every step in order, so the
// segment's values stay in cache from one step to the next and the pool
// wakes once for the whole list. A step's body works out segment j of its
// result from segment j of its operands (results of earlier steps included)
// and returns bits of its own to report beside the floating-point exceptions.
//
// A result that only later steps of the batch read may be kept in scratch:
// each task then keeps its segment in a buffer of its own, and the result's
// array is never filled. So a body does not hold the arrays it reads and
// fills, but takes them from Bases: the array given, or a base pointer from
// which its own offset of segment j finds that segment in the task's scratch.
struct Bases {
    const void* const* in;  // one per entry of Step::reads
    void* out;
};

struct Step {
    std::function<std::uint8_t(std::ptrdiff_t, const Bases&)> body;
    bool watch = false;       // report the floating-point exceptions each segment raised
    std::ptrdiff_t work = 0;  // a rough count of elementary steps over all segments
    std::vector<const void*> reads;  // the arrays whose segment j it reads
    // the array it fills, the bytes of a value, and where its segment j lies:
    // out_starts[j] - j * out_lag .. out_starts[j + 1] - (j + 1) * out_lag
    void* writes = nullptr;
    std::size_t item = 0;
    const std::int64_t* out_starts = nullptr;
    std::int64_t out_lag = 0;
};

// Runs every step on every segment; flags[i * m + j] gets what step i raised
// on segment j (numpy's bits, 0 where not watched) or'ed with its body's bits.
// The steps flagged in `scratch` (none when empty) keep their results in
// scratch: only later steps of the batch may read them.
void run_steps(const std::vector<Step>& steps, std::ptrdiff_t m, std::uint8_t* flags,
               const std::vector<bool>& scratch = {});

// The steps of gather and place (one segment each). The pointers must stay
// valid until the step has run.
Step gather_step(const Plane& values, const std::int64_t* cols, const Days& days, std::ptrdiff_t skip,
                 double* out);
// Segment j of `op` over `inputs` (in the order of the operation's operands)
// at out + starts[j] (doubles, or bools for comparisons and logical ones:
// `item` bytes a value).
Step each_step(Each op, std::vector<Input> inputs, const std::int64_t* starts, void* out, std::size_t item);
// A one-dimensional element-wise loop in the form of numpy's ufunc loops:
// loop(args, {n}, steps, data) reads n values of each input at args[k]
// (steps[k] bytes apart) and writes n values at args[inputs].
using Loop1d = void (*)(char** args, const std::ptrdiff_t* dimensions, const std::ptrdiff_t* steps, void* data);

// Segment j of the loop over `inputs` (doubles, or one double repeated) at
// out + starts[j].
Step loop_step(Loop1d loop, void* data, std::vector<Input> inputs, const std::int64_t* starts, double* out);
// Segment j goes to the columns columns[column_starts[j] .. column_starts[j + 1]).
Step place_step(const double* panel, const std::int64_t* panel_starts, const std::int64_t* begins,
                const Days& days, const std::int64_t* column_starts, const std::int64_t* columns, double* out,
                const std::uint8_t* drop = nullptr, std::ptrdiff_t drop_row = 0, std::ptrdiff_t drop_col = 0);

}  // namespace velmora::panel
