#pragma once
// Read-only strided views of doubles, read in place (strides in elements, any sign).
#include <cstddef>

namespace velmora {

struct Plane;
struct Cube;

// A strided array of up to three dimensions, as the bindings take it; Plane
// and Cube are its 2-D and 3-D forms with named extents.
struct View {
    const double* data = nullptr;
    int ndim = 0;
    std::ptrdiff_t shape[3] = {0, 0, 0};
    std::ptrdiff_t strides[3] = {0, 0, 0};

    // Length and stride of a 1-D view.
    std::ptrdiff_t size() const { return shape[0]; }
    std::ptrdiff_t stride() const { return strides[0]; }
    Plane plane() const;
    Cube cube() const;
};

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

inline Plane View::plane() const { return {data, shape[0], shape[1], strides[0], strides[1]}; }

inline Cube View::cube() const {
    return {data, shape[0], shape[1], shape[2], strides[0], strides[1], strides[2]};
}

}  // namespace velmora
