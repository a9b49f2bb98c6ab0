/*
 * Binds the cross-sectional kernels (ranks, row normalisation, quantile labels, and group
 * neutralising and filling), each applied row by row to a 2-D float64 array whose rows are dates.
 * Each entry reads its input through readable(), so unaligned data is copied first. It allocates a
 * column-major result with by_column, releases the GIL and hands tiles of rows to
 * velmora::parallel::for_each. A kernel writes row i at out + i with a stride equal to the number
 * of rows, so a task working on neighbouring rows writes neighbouring doubles. Each thread reuses
 * its own scratch vectors from task to task.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "spares.hpp"
#include "velmora/cross_section.hpp"
#include "velmora/parallel.hpp"

namespace velmora_bind {

namespace {

namespace xs = velmora::cross_section;

// Rows per by_group task; in the column-major result, eight consecutive rows of one column are
// eight adjacent doubles.
constexpr std::ptrdiff_t kGroupRows = 8;

// the kernels' scratch, a thread's own
thread_local std::vector<double> group_scratch;
thread_local std::vector<double> quantile_scratch;
thread_local xs::RankScratch rank_scratch;
// The bool exists only so that the registration runs while the file's statics are initialised;
// every thread the pool starts then touches its own copies of the three scratch objects.
[[maybe_unused]] const bool touched = velmora::parallel::at_thread_start([] {
    velmora::parallel::touch(group_scratch);
    velmora::parallel::touch(quantile_scratch);
    velmora::parallel::touch(rank_scratch);
});

using RowKernel = void (*)(const double*, std::ptrdiff_t, const xs::Groups&, double*, double*,
                           std::ptrdiff_t) noexcept;

// Applies a row kernel to every date of a 2-D float64 array, with the groups
// given as one non-negative integer code per column.
py::array_t<double, py::array::f_style> by_group(const py::array& given, const py::array& codes, RowKernel kernel) {
    // `values` holds the array that v.data points into (the given one or its aligned copy), so it
    // must stay alive until the parallel loop below has finished.
    const Held values = readable(given, 2);
    const View& v = values.view;
    const std::ptrdiff_t nrows = v.shape[0];
    const std::ptrdiff_t ncols = v.shape[1];
    const std::ptrdiff_t row_stride = v.strides[0];
    const std::ptrdiff_t col_stride = v.strides[1];

    // Any integer array numpy converts is taken as C-ordered int64, copied where needed;
    // `code_arr` holds it while `code` is read.
    const auto code_arr = integers<std::int64_t>(codes, 1, "expected a 1-D array of group codes");
    if (code_arr.shape(0) != ncols) throw py::value_error("expected one group code per column");
    const std::int64_t* code = code_arr.data();

    // Compressed member lists, members of each group in column order.
    std::int64_t ngroups = 0;
    // Codes are bounded by ncols, so there are at most ncols groups and offsets stays small;
    // ngroups is the largest code plus one, so codes never used below it become empty groups
    // (codes [2, 0, 2] give 3 groups, group 1 empty).
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        if (code[j] < 0 || code[j] >= ncols) throw py::value_error("group codes must lie in [0, number of columns)");
        ngroups = std::max(ngroups, code[j] + 1);
    }
    // A counting sort of the columns by group: offsets[g + 1] first counts group g's members, then
    // the prefix sums turn it into group g's end. For codes [1, 0, 1], offsets go from [0, 1, 2]
    // to [0, 1, 3].
    std::vector<std::ptrdiff_t> offsets(static_cast<std::size_t>(ngroups) + 1, 0);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) ++offsets[static_cast<std::size_t>(code[j]) + 1];
    for (std::size_t g = 0; g < static_cast<std::size_t>(ngroups); ++g) offsets[g + 1] += offsets[g];
    std::vector<std::ptrdiff_t> members(static_cast<std::size_t>(ncols));
    // next[g] is the next free slot of group g. Filling in column order keeps each group's members
    // ascending; codes [1, 0, 1] give members [1, 0, 2], so group 0 is {1} and group 1 is {0, 2}.
    std::vector<std::ptrdiff_t> next(offsets.begin(), offsets.end() - 1);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) members[static_cast<std::size_t>(next[code[j]]++)] = j;
    // The largest group sets the scratch size, so that any one group's values fit when a kernel
    // works on it.
    std::ptrdiff_t largest = 0;
    for (std::size_t g = 0; g < static_cast<std::size_t>(ngroups); ++g)
        largest = std::max(largest, offsets[g + 1] - offsets[g]);

    auto out = by_column(nrows, ncols);
    double* out_data = out.mutable_data();
    const double* in_data = v.data;
    // a task takes neighbouring dates, which share the result's cache lines
    const std::ptrdiff_t tiles = (nrows + kGroupRows - 1) / kGroupRows;
    {
        WithoutGil released;
        // The Groups points into offsets and members, which this frame owns until for_each
        // returns.
        const xs::Groups groups{offsets.data(), members.data(), static_cast<std::ptrdiff_t>(ngroups)};
        velmora::parallel::for_each(tiles, nrows * ncols * 4, [&](std::ptrdiff_t k) {
            std::vector<double>& scratch = group_scratch;
            // Scratch is thread-local, so after the first task on a thread this resize normally
            // allocates nothing.
            scratch.resize(static_cast<std::size_t>(largest));
            // Clips the last tile to the rows that exist.
            const std::ptrdiff_t last = std::min(nrows, (k + 1) * kGroupRows);
            for (std::ptrdiff_t i = k * kGroupRows; i < last; ++i)
                kernel(in_data + i * row_stride, col_stride, groups, scratch.data(), out_data + i, nrows);
        });
    }
    return out;
}

// Maps the Python name to the kernel's enum; any other name raises ValueError before any array is
// read.
xs::Normalise normalise_kind(const std::string& how) {
    if (how == "scale") return xs::Normalise::scale;
    if (how == "demean") return xs::Normalise::demean;
    if (how == "zscore") return xs::Normalise::zscore;
    throw py::value_error("unknown normalisation");
}

// Rows per task for normalise and rank. Ranking sorts each row, so its tiles hold fewer rows.
constexpr std::ptrdiff_t kTileRows = 64;
constexpr std::ptrdiff_t kRankRows = 16;

// Returns (result, overflowed): the result is column-major with the input's shape.
py::tuple normalise(const py::array& given, const std::string& how, double to) {
    const xs::Normalise kind = normalise_kind(how);
    const Held values = readable(given, 2);
    const velmora::Plane x = values.view.plane();
    auto out = by_column(x.rows, x.cols);
    double* o = out.mutable_data();
    const std::ptrdiff_t tiles = (x.rows + kTileRows - 1) / kTileRows;
    // One flag per tile, so each task writes only its own byte; the flags are combined after the
    // parallel loop has joined.
    std::vector<std::uint8_t> overflow(static_cast<std::size_t>(tiles), 0);
    {
        WithoutGil released;
        velmora::parallel::for_each(tiles, x.rows * x.cols * 4, [&](std::ptrdiff_t i) {
            // Each tile is a copy of the whole plane, moved to row t0 and clipped to at most
            // kTileRows rows. Its output starts at o + t0 with the full row count as column
            // stride, so it writes straight into the shared result.
            velmora::Plane tile = x;
            const std::ptrdiff_t t0 = i * kTileRows;
            tile.data = x.data + t0 * x.row_stride;
            tile.rows = std::min(kTileRows, x.rows - t0);
            overflow[static_cast<std::size_t>(i)] = xs::normalise_rows(tile, kind, to, o + t0, 1, x.rows);
        });
    }
    // Any tile's overflow makes the whole call report one.
    const bool any = std::any_of(overflow.begin(), overflow.end(), [](std::uint8_t f) { return f != 0; });
    return py::make_tuple(out, any);
}

// Returns (labels, unsure): labels are column-major, and unsure holds one bool per row.
py::tuple quantile(const py::array& given, const py::array& probs, bool ascending) {
    const Held values = readable(given, 2);
    const velmora::Plane x = values.view.plane();
    const Held held = probabilities(probs);
    // With m probabilities there are m - 1 labels; probs [0, 0.5, 1] give q = 2, labels 1 and 2.
    // probabilities() ensures at least two, so q is at least 1.
    const std::ptrdiff_t q = held.view.size() - 1;
    const double* p = held.view.data;
    auto out = by_column(x.rows, x.cols);
    py::array_t<bool> unsure(x.rows);
    double* o = out.mutable_data();
    bool* u = unsure.mutable_data();
    {
        WithoutGil released;
        // One task per row, with no tiling; each row is a separate quantile_row call using the
        // thread's own sort scratch.
        velmora::parallel::for_each(x.rows, x.rows * x.cols * 16, [&](std::ptrdiff_t t) {
            std::vector<double>& scratch = quantile_scratch;
            double* row = o + t;
            const xs::Cut cut = xs::quantile_row(x.data + t * x.row_stride, x.cols, x.col_stride, p,
                                                 q, ascending, row, x.rows, scratch);
            // A row whose cut came back unsure is flagged, and all its labels are overwritten with
            // NaN. In the column-major result the row's column j lies at row[j * x.rows].
            u[t] = cut == xs::Cut::unsure;
            if (u[t])
                for (std::ptrdiff_t j = 0; j < x.cols; ++j) row[j * x.rows] = std::nan("");
        });
    }
    return py::make_tuple(out, unsure);
}

}  // namespace

// Registers rank, normalise, quantile, neutralize and fill on the module.
void bind_cross_section(py::module_& m) {
    m.def(
        "rank",
        [](const py::array& given, const std::string& method, bool ascending, bool pct) {
            // Any method name other than the five listed raises ValueError before the array is
            // read.
            xs::RankMethod how;
            if (method == "average") how = xs::RankMethod::average;
            else if (method == "min") how = xs::RankMethod::min;
            else if (method == "max") how = xs::RankMethod::max;
            else if (method == "first") how = xs::RankMethod::first;
            else if (method == "dense") how = xs::RankMethod::dense;
            else throw py::value_error("unknown rank method");
            const Held values = readable(given, 2);
            const velmora::Plane x = values.view.plane();
            // A row with more columns than a uint32 can count is refused before any work is done.
            if (x.cols > static_cast<std::ptrdiff_t>(UINT32_MAX)) throw py::value_error("too many columns");
            auto out = by_column(x.rows, x.cols);
            double* o = out.mutable_data();
            // a task ranks neighbouring dates, which share the result's cache lines
            const std::ptrdiff_t tiles = (x.rows + kRankRows - 1) / kRankRows;
            {
                WithoutGil released;
                velmora::parallel::for_each(tiles, x.rows * x.cols * 8, [&](std::ptrdiff_t i) {
                    xs::RankScratch& scratch = rank_scratch;
                    velmora::Plane tile = x;
                    const std::ptrdiff_t t0 = i * kRankRows;
                    tile.data = x.data + t0 * x.row_stride;
                    tile.rows = std::min(kRankRows, x.rows - t0);
                    // Each tile writes its rows at o + t0, with column stride x.rows into the full
                    // result.
                    xs::rank_rows(tile, how, ascending, pct, o + t0, 1, x.rows, scratch);
                });
            }
            return out;
        },
        py::arg("values"), py::arg("method"), py::arg("ascending"), py::arg("pct"),
        "Ranks of each row's values as pandas ranks along the columns, stored column after column.");
    m.def("normalise", &normalise, py::arg("values"), py::arg("how"), py::arg("to") = 1.0,
          "Row normalisation (\"scale\", \"demean\" or \"zscore\") of a dates x instruments "
          "array over each row's finite values, sums in column order: (result stored column "
          "after column, whether a statistic overflowed).");
    m.def("quantile", &quantile, py::arg("values"), py::arg("probs"), py::arg("ascending"),
          "Quantile labels 1 .. q of each row's values cut at the interpolated quantiles "
          "`probs` (reversed when not ascending), NaN rows where edges coincide: (labels stored "
          "column after column, rows left undecided).");
    m.def(
        "neutralize",
        [](const py::array& values, const py::array& codes) {
            // Codes give each column's group; each row value minus its group's finite mean.
            return by_group(values, codes, &xs::neutralize_row);
        },
        py::arg("values"), py::arg("codes"),
        "Each value minus the mean of its group's finite values on the same row; "
        "missing or infinite values give NaN.");
    m.def(
        "fill",
        [](const py::array& values, const py::array& codes) {
            // Same grouping as neutralize, but only missing or infinite values are replaced.
            return by_group(values, codes, &xs::fill_row);
        },
        py::arg("values"), py::arg("codes"),
        "Missing or infinite values replaced by the mean of their group's finite values "
        "on the same row.");
}

}  // namespace velmora_bind
