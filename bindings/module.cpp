// The private native module: one submodule per kernel family.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velmora_bind {
void bind_pairwise(py::module_& m);
void bind_rolling(py::module_& m);
void bind_cross_section(py::module_& m);
void bind_stats(py::module_& m);
void bind_one_call(py::module_& m);
void bind_lstsq(py::module_& m);
void bind_winsorize(py::module_& m);
void bind_panel(py::module_& m);
}  // namespace velmora_bind

PYBIND11_MODULE(_core, m) {
    m.doc() = "velmora native kernels";
    auto pairwise = m.def_submodule("pairwise");
    velmora_bind::bind_pairwise(pairwise);
    auto rolling = m.def_submodule("rolling");
    velmora_bind::bind_rolling(rolling);
    auto cross_section = m.def_submodule("cross_section");
    velmora_bind::bind_cross_section(cross_section);
    auto stats = m.def_submodule("stats");
    velmora_bind::bind_stats(stats);
    auto one_call = m.def_submodule("one_call");
    velmora_bind::bind_one_call(one_call);
    auto lstsq = m.def_submodule("lstsq");
    velmora_bind::bind_lstsq(lstsq);
    auto winsorize = m.def_submodule("winsorize");
    velmora_bind::bind_winsorize(winsorize);
    auto panel = m.def_submodule("panel");
    velmora_bind::bind_panel(panel);
}
