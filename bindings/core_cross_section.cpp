#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common.hpp"
#include "velmora/cross_section.hpp"
#include "velmora/parallel.hpp"

namespace velmora_bind {

namespace {

namespace xs = velmora::cross_section;

// Buffers for results, kept for reuse once Python frees them: the pages of
// a fresh buffer each fault on first touch, and faults taken by the pool's
// threads at once queue on one another.
class Spares {
public:
    // A buffer of at least `bytes`, 64-byte aligned: the smallest one kept
    // that holds them, else a new one with room to spare for the next time.
    static double* take(std::size_t bytes) {
        Spares& s = get();
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            auto best = s.free_.end();
            for (auto it = s.free_.begin(); it != s.free_.end(); ++it)
                if (capacity(*it) >= bytes && (best == s.free_.end() || capacity(*it) < capacity(*best)))
                    best = it;
            if (best != s.free_.end()) {
                double* p = *best;
                s.held_ -= capacity(p);
                s.free_.erase(best);
                return p;
            }
        }
        const std::size_t cap = (bytes + bytes / 4 + kRound - 1) / kRound * kRound;
        auto* raw = static_cast<char*>(std::aligned_alloc(kHead, kHead + cap));
        if (raw == nullptr) throw std::bad_alloc();
        std::memcpy(raw, &cap, sizeof cap);
        return reinterpret_cast<double*>(raw + kHead);
    }

    // Takes back a buffer from take(); the oldest kept ones make room.
    static void give(void* p) {
        Spares& s = get();
        auto* d = static_cast<double*>(p);
        std::vector<double*> dropped;
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            s.free_.push_back(d);
            s.held_ += capacity(d);
            while (s.free_.size() > kMostKept || s.held_ > kMostHeld) {
                dropped.push_back(s.free_.front());
                s.held_ -= capacity(s.free_.front());
                s.free_.erase(s.free_.begin());
            }
        }
        for (double* q : dropped) std::free(reinterpret_cast<char*>(q) - kHead);
    }

private:
    static constexpr std::size_t kHead = 64;
    static constexpr std::size_t kRound = std::size_t{1} << 16;
    static constexpr std::size_t kMostKept = 8;
    static constexpr std::size_t kMostHeld = std::size_t{128} << 20;

    static std::size_t capacity(const double* p) {
        std::size_t cap;
        std::memcpy(&cap, reinterpret_cast<const char*>(p) - kHead, sizeof cap);
        return cap;
    }
    // never destroyed: arrays may outlive the module's statics at exit
    static Spares& get() {
        static Spares* s = new Spares;
        return *s;
    }

    std::mutex mutex_;
    std::vector<double*> free_;
    std::size_t held_ = 0;
};

// A dates x instruments result stored column after column, as pandas keeps
// a frame's block.
py::array_t<double, py::array::f_style> by_column(py::ssize_t rows, py::ssize_t cols) {
    const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(rows * cols)) * sizeof(double);
    double* data = Spares::take(bytes);
    py::capsule owner(data, &Spares::give);
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    return py::array_t<double, py::array::f_style>({rows, cols}, {item, rows * item}, data, owner);
}

constexpr std::ptrdiff_t kGroupRows = 8;

using RowKernel = void (*)(const double*, std::ptrdiff_t, const xs::Groups&, double*, double*,
                           std::ptrdiff_t) noexcept;

// Applies a row kernel to every date of a 2-D float64 array, with the groups
// given as one non-negative integer code per column.
py::array_t<double, py::array::f_style> by_group(const py::array& given, const py::array& codes, RowKernel kernel) {
    const Held values = readable(given, 2);
    const View& v = values.view;
    const std::ptrdiff_t nrows = v.shape[0];
    const std::ptrdiff_t ncols = v.shape[1];
    const std::ptrdiff_t row_stride = v.strides[0];
    const std::ptrdiff_t col_stride = v.strides[1];

    const auto code_arr = integers<std::int64_t>(codes, 1, "expected a 1-D array of group codes");
    if (code_arr.shape(0) != ncols) throw py::value_error("expected one group code per column");
    const std::int64_t* code = code_arr.data();

    // Compressed member lists, members of each group in column order.
    std::int64_t ngroups = 0;
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        if (code[j] < 0 || code[j] >= ncols) throw py::value_error("group codes must lie in [0, number of columns)");
        ngroups = std::max(ngroups, code[j] + 1);
    }
    std::vector<std::ptrdiff_t> offsets(static_cast<std::size_t>(ngroups) + 1, 0);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) ++offsets[static_cast<std::size_t>(code[j]) + 1];
    for (std::size_t g = 0; g < static_cast<std::size_t>(ngroups); ++g) offsets[g + 1] += offsets[g];
    std::vector<std::ptrdiff_t> members(static_cast<std::size_t>(ncols));
    std::vector<std::ptrdiff_t> next(offsets.begin(), offsets.end() - 1);
    for (std::ptrdiff_t j = 0; j < ncols; ++j) members[static_cast<std::size_t>(next[code[j]]++)] = j;
    std::ptrdiff_t largest = 0;
    for (std::size_t g = 0; g < static_cast<std::size_t>(ngroups); ++g)
        largest = std::max(largest, offsets[g + 1] - offsets[g]);

    auto out = by_column(nrows, ncols);
    double* out_data = out.mutable_data();
    const double* in_data = v.data;
    // a task takes neighbouring dates, which share the result's cache lines
    const std::ptrdiff_t tiles = (nrows + kGroupRows - 1) / kGroupRows;
    {
        py::gil_scoped_release release;
        const xs::Groups groups{offsets.data(), members.data(), static_cast<std::ptrdiff_t>(ngroups)};
        velmora::parallel::for_each(tiles, nrows * ncols * 4, [&](std::ptrdiff_t k) {
            thread_local std::vector<double> scratch;
            scratch.resize(static_cast<std::size_t>(largest));
            const std::ptrdiff_t last = std::min(nrows, (k + 1) * kGroupRows);
            for (std::ptrdiff_t i = k * kGroupRows; i < last; ++i)
                kernel(in_data + i * row_stride, col_stride, groups, scratch.data(), out_data + i, nrows);
        });
    }
    return out;
}

xs::Normalise normalise_kind(const std::string& how) {
    if (how == "scale") return xs::Normalise::scale;
    if (how == "demean") return xs::Normalise::demean;
    if (how == "zscore") return xs::Normalise::zscore;
    throw py::value_error("unknown normalisation");
}

constexpr std::ptrdiff_t kTileRows = 64;
constexpr std::ptrdiff_t kRankRows = 16;

py::tuple normalise(const py::array& given, const std::string& how, double to) {
    const xs::Normalise kind = normalise_kind(how);
    const Held values = readable(given, 2);
    const velmora::Plane x = values.view.plane();
    auto out = by_column(x.rows, x.cols);
    double* o = out.mutable_data();
    const std::ptrdiff_t tiles = (x.rows + kTileRows - 1) / kTileRows;
    std::vector<std::uint8_t> overflow(static_cast<std::size_t>(tiles), 0);
    {
        py::gil_scoped_release release;
        velmora::parallel::for_each(tiles, x.rows * x.cols * 4, [&](std::ptrdiff_t i) {
            velmora::Plane tile = x;
            const std::ptrdiff_t t0 = i * kTileRows;
            tile.data = x.data + t0 * x.row_stride;
            tile.rows = std::min(kTileRows, x.rows - t0);
            overflow[static_cast<std::size_t>(i)] = xs::normalise_rows(tile, kind, to, o + t0, 1, x.rows);
        });
    }
    const bool any = std::any_of(overflow.begin(), overflow.end(), [](std::uint8_t f) { return f != 0; });
    return py::make_tuple(out, any);
}

py::tuple quantile(const py::array& given, const py::array& probs, bool ascending) {
    const Held values = readable(given, 2);
    const velmora::Plane x = values.view.plane();
    const Held held = probabilities(probs);
    const std::ptrdiff_t q = held.view.size() - 1;
    const double* p = held.view.data;
    auto out = by_column(x.rows, x.cols);
    py::array_t<bool> unsure(x.rows);
    double* o = out.mutable_data();
    bool* u = unsure.mutable_data();
    {
        py::gil_scoped_release release;
        velmora::parallel::for_each(x.rows, x.rows * x.cols * 16, [&](std::ptrdiff_t t) {
            thread_local std::vector<double> scratch;
            double* row = o + t;
            const xs::Cut cut = xs::quantile_row(x.data + t * x.row_stride, x.cols, x.col_stride, p,
                                                 q, ascending, row, x.rows, scratch);
            u[t] = cut == xs::Cut::unsure;
            if (u[t])
                for (std::ptrdiff_t j = 0; j < x.cols; ++j) row[j * x.rows] = std::nan("");
        });
    }
    return py::make_tuple(out, unsure);
}

}  // namespace

void bind_cross_section(py::module_& m) {
    m.def(
        "rank",
        [](const py::array& given, const std::string& method, bool ascending, bool pct) {
            xs::RankMethod how;
            if (method == "average") how = xs::RankMethod::average;
            else if (method == "min") how = xs::RankMethod::min;
            else if (method == "max") how = xs::RankMethod::max;
            else if (method == "first") how = xs::RankMethod::first;
            else if (method == "dense") how = xs::RankMethod::dense;
            else throw py::value_error("unknown rank method");
            const Held values = readable(given, 2);
            const velmora::Plane x = values.view.plane();
            if (x.cols > static_cast<std::ptrdiff_t>(UINT32_MAX)) throw py::value_error("too many columns");
            auto out = by_column(x.rows, x.cols);
            double* o = out.mutable_data();
            // a task ranks neighbouring dates, which share the result's cache lines
            const std::ptrdiff_t tiles = (x.rows + kRankRows - 1) / kRankRows;
            {
                py::gil_scoped_release release;
                velmora::parallel::for_each(tiles, x.rows * x.cols * 8, [&](std::ptrdiff_t i) {
                    thread_local xs::RankScratch scratch;
                    velmora::Plane tile = x;
                    const std::ptrdiff_t t0 = i * kRankRows;
                    tile.data = x.data + t0 * x.row_stride;
                    tile.rows = std::min(kRankRows, x.rows - t0);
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
            return by_group(values, codes, &xs::neutralize_row);
        },
        py::arg("values"), py::arg("codes"),
        "Each value minus the mean of its group's finite values on the same row; "
        "missing or infinite values give NaN.");
    m.def(
        "fill",
        [](const py::array& values, const py::array& codes) {
            return by_group(values, codes, &xs::fill_row);
        },
        py::arg("values"), py::arg("codes"),
        "Missing or infinite values replaced by the mean of their group's finite values "
        "on the same row.");
}

}  // namespace velmora_bind
