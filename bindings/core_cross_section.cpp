#include <algorithm>
#include <cstdint>
#include <vector>

#include <string>

#include "common.hpp"
#include "velmora/cross_section.hpp"
#include "velmora/parallel.hpp"

namespace velmora_bind {

namespace {

namespace xs = velmora::cross_section;

using RowKernel = void (*)(const double*, std::ptrdiff_t, const xs::Groups&, double*, double*,
                           std::ptrdiff_t) noexcept;

// Applies a row kernel to every date of a 2-D float64 array, with the groups
// given as one non-negative integer code per column.
py::array_t<double> by_group(const py::array& given, const py::array& codes, RowKernel kernel) {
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

    py::array_t<double> out({nrows, ncols});
    double* out_data = out.mutable_data();
    const double* in_data = v.data;
    {
        py::gil_scoped_release release;
        std::vector<double> scratch(static_cast<std::size_t>(largest));
        const xs::Groups groups{offsets.data(), members.data(), static_cast<std::ptrdiff_t>(ngroups)};
        for (std::ptrdiff_t i = 0; i < nrows; ++i)
            kernel(in_data + i * row_stride, col_stride, groups, scratch.data(), out_data + i * ncols, 1);
    }
    return out;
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
            const View& v = values.view;
            const std::ptrdiff_t nrows = v.shape[0], ncols = v.shape[1];
            const std::ptrdiff_t rs = v.strides[0], cs = v.strides[1];
            py::array_t<double> out({nrows, ncols});
            double* o = out.mutable_data();
            const double* x = v.data;
            {
                py::gil_scoped_release release;
                velmora::parallel::for_each(nrows, nrows * ncols * 8, [&](std::ptrdiff_t i) {
                    thread_local std::vector<xs::RankItem> items;
                    xs::rank_row(x + i * rs, ncols, cs, how, ascending, pct, o + i * ncols, 1, items);
                });
            }
            return out;
        },
        py::arg("values"), py::arg("method"), py::arg("ascending"), py::arg("pct"),
        "Ranks of each row's values as pandas ranks along the columns.");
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
