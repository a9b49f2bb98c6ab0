// numpy's allocations under the kept result buffers' rule (velmora/buffers.hpp):
// an allocation the system refuses gets every kept buffer back and is asked
// for once more, as the core's own are. numpy chooses its allocator per
// context (PyDataMem_SetHandler); the engine sets this one around an
// evaluation and on its fetching threads, so that the buffers the core keeps
// never make the numpy and pandas work of an evaluation fail.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include "velmora/buffers.hpp"

namespace py = pybind11;

namespace velmora_bind {
namespace {

// The allocator itself is numpy's own (its context): only a refusal differs.
PyDataMem_Handler& numpy_own(void* ctx) { return *static_cast<PyDataMem_Handler*>(ctx); }

bool give_way() noexcept {
    try {
        return velmora::buffers::give_way();
    } catch (...) {  // a lock the system refuses: nothing given back
        return false;
    }
}

void* giving_malloc(void* ctx, std::size_t size) {
    PyDataMemAllocator& a = numpy_own(ctx).allocator;
    void* p = a.malloc(a.ctx, size);
    while (p == nullptr && give_way()) p = a.malloc(a.ctx, size);
    return p;
}

void* giving_calloc(void* ctx, std::size_t nelem, std::size_t elsize) {
    PyDataMemAllocator& a = numpy_own(ctx).allocator;
    void* p = a.calloc(a.ctx, nelem, elsize);
    while (p == nullptr && give_way()) p = a.calloc(a.ctx, nelem, elsize);
    return p;
}

void* giving_realloc(void* ctx, void* ptr, std::size_t size) {
    PyDataMemAllocator& a = numpy_own(ctx).allocator;
    void* p = a.realloc(a.ctx, ptr, size);  // a refused realloc leaves ptr as it was
    while (p == nullptr && give_way()) p = a.realloc(a.ctx, ptr, size);
    return p;
}

void giving_free(void* ctx, void* ptr, std::size_t size) {
    PyDataMemAllocator& a = numpy_own(ctx).allocator;
    a.free(a.ctx, ptr, size);
}

PyDataMem_Handler giving_way = {
    "velmora_giving_way", 1, {nullptr, &giving_malloc, &giving_calloc, &giving_realloc, &giving_free}};

// The capsule numpy holds the handler by, made on first use and never freed:
// every array allocated through it holds it. Null until then.
PyObject* giving_way_capsule = nullptr;

PyObject* handler_capsule() {
    if (giving_way_capsule != nullptr) return giving_way_capsule;
    if (PyArray_ImportNumPyAPI() < 0) throw py::error_already_set();
    auto* own = static_cast<PyDataMem_Handler*>(PyCapsule_GetPointer(PyDataMem_DefaultHandler, "mem_handler"));
    if (own == nullptr) throw py::error_already_set();
    giving_way.allocator.ctx = own;
    giving_way_capsule = PyCapsule_New(&giving_way, "mem_handler", nullptr);
    if (giving_way_capsule == nullptr) throw py::error_already_set();
    return giving_way_capsule;
}

}  // namespace

void bind_buffers(py::module_& m) {
    m.def(
        "numpy_gives_way",
        []() -> py::object {
            PyObject* ours = handler_capsule();
            auto current = py::reinterpret_steal<py::object>(PyDataMem_GetHandler());
            if (!current) throw py::error_already_set();
            // numpy's own only: a handler of the user's is theirs to keep
            if (current.ptr() != PyDataMem_DefaultHandler) return py::none();
            auto replaced = py::reinterpret_steal<py::object>(PyDataMem_SetHandler(ours));
            if (!replaced) throw py::error_already_set();
            return replaced;
        },
        "Makes numpy's allocations in the current context give way to the kept result buffers where "
        "numpy's own allocator serves it; returns the handler replaced (to give to set_numpy_handler "
        "afterwards), or None where it changed nothing.");
    m.def(
        "set_numpy_handler",
        [](py::object handler) {
            if (!PyCapsule_IsValid(handler.ptr(), "mem_handler"))
                throw py::type_error("handler must be a numpy memory handler, got " +
                                     py::repr(handler).cast<std::string>());
            if (PyArray_ImportNumPyAPI() < 0) throw py::error_already_set();
            auto replaced = py::reinterpret_steal<py::object>(PyDataMem_SetHandler(handler.ptr()));
            if (!replaced) throw py::error_already_set();
        },
        py::arg("handler"), "Sets numpy's allocator of the current context back to `handler`.");
}

}  // namespace velmora_bind
