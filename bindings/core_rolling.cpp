#include "common.hpp"

namespace velmora_bind {

void bind_rolling(py::module_& m) { (void)m; }

}  // namespace velmora_bind
