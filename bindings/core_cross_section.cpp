#include "common.hpp"

namespace velmora_bind {

void bind_cross_section(py::module_& m) { (void)m; }

}  // namespace velmora_bind
