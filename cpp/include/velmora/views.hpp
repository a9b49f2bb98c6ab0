#pragma once
// Read-only strided views of doubles, read in place (strides in elements, any sign).
#include <cstddef>

namespace velmora {

struct Plane {
    const double* data;
    std::ptrdiff_t rows, cols;
    std::ptrdiff_t row_stride, col_stride;
};

struct Cube {
    const double* data;
    std::ptrdiff_t n0, n1, n2;
    std::ptrdiff_t s0, s1, s2;
};

}  // namespace velmora
