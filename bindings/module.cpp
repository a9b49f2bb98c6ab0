// The private native module: one submodule per kernel family.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "velmora/fp_bits.hpp"
#include "velmora/parallel.hpp"

namespace py = pybind11;

namespace velmora_bind {
void bind_pairwise(py::module_& m);
void bind_rolling(py::module_& m);
void bind_recursive(py::module_& m);
void bind_cross_section(py::module_& m);
void bind_stats(py::module_& m);
void bind_one_call(py::module_& m);
void bind_lstsq(py::module_& m);
void bind_winsorize(py::module_& m);
void bind_panel(py::module_& m);
void bind_buffers(py::module_& m);
void bind_test_hooks(py::module_& m);

namespace {

constexpr const char* kThreadsVariable = "VELMORA_NUM_THREADS";

// The thread count a setting asks for, or 0 when it is not a positive integer.
int parse_threads(const std::string& text) {
    const char* begin = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    if (!std::isdigit(static_cast<unsigned char>(*begin))) return 0;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(begin, &end, 10);
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (errno != 0 || *end != '\0' || n < 1 || n > INT_MAX) return 0;
    return static_cast<int>(n);
}

// Sizes the pool from VELMORA_NUM_THREADS when it is set (and not empty);
// a value that is not a positive integer is reported and left aside.
void configure_threads() {
    const char* value = std::getenv(kThreadsVariable);
    if (value == nullptr || *value == '\0') return;
    const int n = parse_threads(value);
    if (n > 0) {
        velmora::parallel::set_threads(n);
        return;
    }
    const std::string message = std::string(kThreadsVariable) + "='" + value +
                                "' is not a positive integer; the native pool uses the CPUs this process may use (" +
                                std::to_string(velmora::parallel::cpus()) + ")";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace
}  // namespace velmora_bind

PYBIND11_MODULE(_core, m) {
    m.doc() = "velmora native kernels";
    velmora_bind::configure_threads();
    m.def("num_threads", &velmora::parallel::threads,
          "Threads a native loop may use: VELMORA_NUM_THREADS when set at import, else the CPUs this "
          "process may use.");
    // numpy's error bits, in which the kernels report floating-point exceptions, and the bit beside them
    m.attr("ERR_DIVIDE") = int{velmora::kErrDivide};
    m.attr("ERR_OVER") = int{velmora::kErrOver};
    m.attr("ERR_UNDER") = int{velmora::kErrUnder};
    m.attr("ERR_INVALID") = int{velmora::kErrInvalid};
    m.attr("MODERATE") = int{velmora::kModerate};
    auto pairwise = m.def_submodule("pairwise");
    velmora_bind::bind_pairwise(pairwise);
    auto rolling = m.def_submodule("rolling");
    velmora_bind::bind_rolling(rolling);
    auto recursive = m.def_submodule("recursive");
    velmora_bind::bind_recursive(recursive);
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
    auto buffers = m.def_submodule("buffers");
    velmora_bind::bind_buffers(buffers);
    velmora_bind::bind_test_hooks(m);
}
