#include "velmora/winsorize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "velmora/buffers.hpp"
#include "velmora/parallel.hpp"

namespace velmora::winsorize {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// batch_mad's scratch, a thread's own, kept from call to call up to
// kThreadScratch bytes; a block of wider rows takes its scratch from the kept
// buffers, which go back to the system when idle or when memory runs out.
constexpr std::size_t kThreadScratch = std::size_t{1} << 20;
thread_local std::vector<double> rows_buf;
thread_local std::vector<double> scratch;
[[maybe_unused]] const bool touched = parallel::at_thread_start([] {
    parallel::touch(rows_buf);
    parallel::touch(scratch);
});

// A kept buffer for the length of a block.
class Borrowed {
public:
    explicit Borrowed(std::size_t values) : data_(static_cast<double*>(buffers::take(values * sizeof(double)))) {}
    ~Borrowed() { buffers::give(data_); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    double* data() const { return data_; }

private:
    double* data_;
};
}  // namespace

double median_in_place(double* v, std::ptrdiff_t n, bool doubled_odd) noexcept {
    if (n == 0) return kNaN;
    const std::ptrdiff_t h = n / 2;
    std::nth_element(v, v + h, v + n);
    const double high = v[h];
    if (n % 2 == 1) return doubled_odd ? (0.0 + (high + high)) / 2.0 : 0.0 + high;
    const double low = *std::max_element(v, v + h);
    return (0.0 + (low + high)) / 2.0;
}

double nan_median(const double* x, std::ptrdiff_t n, std::ptrdiff_t stride, double* scratch,
                  bool doubled_odd) noexcept {
    std::ptrdiff_t m = 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double v = x[j * stride];
        if (!std::isnan(v)) scratch[m++] = v;
    }
    return median_in_place(scratch, m, doubled_odd);
}

void batch_mad(const Plane& df, double k, bool doubled_odd, bool sorted_bounds, double* out,
               std::ptrdiff_t out_row_stride, std::ptrdiff_t out_col_stride) {
    // Rows go in blocks: a column-major frame (pandas' own layout) is read a
    // few cache lines at a time into a row-major block.
    constexpr std::ptrdiff_t kBlock = 8;
    const std::ptrdiff_t cols = df.cols;
    const std::ptrdiff_t blocks = (df.rows + kBlock - 1) / kBlock;
    parallel::for_each(blocks, df.rows * cols * 4, [&](std::ptrdiff_t b) {
        const std::ptrdiff_t r0 = b * kBlock;
        const std::ptrdiff_t nb = std::min(kBlock, df.rows - r0);
        const auto values = static_cast<std::size_t>((nb + 1) * cols);
        std::optional<Borrowed> borrowed;
        double* rows;
        double* spare;
        if (values * sizeof(double) <= kThreadScratch) {
            rows_buf.resize(static_cast<std::size_t>(nb * cols));
            scratch.resize(static_cast<std::size_t>(cols));
            rows = rows_buf.data();
            spare = scratch.data();
        } else {
            borrowed.emplace(values);
            rows = borrowed->data();
            spare = rows + nb * cols;
        }
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            const double* src = df.data + r0 * df.row_stride + j * df.col_stride;
            for (std::ptrdiff_t r = 0; r < nb; ++r) rows[r * cols + j] = src[r * df.row_stride];
        }
        for (std::ptrdiff_t r = 0; r < nb; ++r) {
            const double* x = rows + r * cols;
            const double median = nan_median(x, cols, 1, spare, doubled_odd);
            std::ptrdiff_t m = 0;
            for (std::ptrdiff_t j = 0; j < cols; ++j) {
                const double d = std::fabs(x[j] - median);
                if (!std::isnan(d)) spare[m++] = d;
            }
            const double mad = median_in_place(spare, m, doubled_odd);
            double lower = median - mad * k;
            double upper = median + mad * k;
            if (sorted_bounds && !std::isnan(lower) && !std::isnan(upper)) {
                // Python's min and max: the first argument wins a tie
                const double lo = upper < lower ? upper : lower;
                const double hi = upper > lower ? upper : lower;
                lower = lo;
                upper = hi;
            }
            // pandas clips the lower bound first and the upper second, both tested
            // on the original value; a NaN bound is no bound.
            const double lower_test = std::isnan(lower) ? -kInf : lower;
            const double upper_test = std::isnan(upper) ? kInf : upper;
            double* o = out + (r0 + r) * out_row_stride;
            for (std::ptrdiff_t j = 0; j < cols; ++j) {
                const double v = x[j];
                double res = v;
                if (!std::isnan(v)) {
                    if (!(v >= lower_test)) res = lower;
                    if (!(v <= upper_test)) res = upper;
                }
                o[j * out_col_stride] = res;
            }
        }
    });
}

}  // namespace velmora::winsorize
