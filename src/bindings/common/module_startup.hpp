#pragma once
// Start-up shared by tarsel_core, kelvo_mapper and kelvo_addons.
//
// Every module:
//  * refuses any interpreter that is not CPython 3.12 (exact ImportError text);
//  * uses multi-phase initialisation and declares that it does not support
//    multiple interpreters;
//  * keeps its finished module in pybind11's per-interpreter module cache, so a
//    re-import after removal from sys.modules returns the same module object
//    and never runs the body again;
//  * turns any failure of the body into ImportError ("initialization failed"
//    caused by the Python error, or the text of a C++ exception);
//  * installs, before its body runs, the exception translator that lets a
//    result which ran out of memory end as MemoryError
//    (bindings/common/containers.hpp);
//  * routes every bound function through an entry that makes the calling
//    thread's thread-local state ready first (bindings/common/thread_entry.hpp).
//
// Usage, once per module:
//
//     KELVO_MODULE(kelvo_addons, m) { ...register everything... }
#include <pybind11/pybind11.h>

#include "bindings/common/containers.hpp"
#include "bindings/common/thread_entry.hpp"
#include "bindings/common/version_gate.hpp"

#define KELVO_CHECK_PYTHON_VERSION                                                                              \
    {                                                                                                           \
        const char* kelvo_runtime_ver = Py_GetVersion();                                                        \
        if (!::kelvo::startup::python_version_compatible(::kelvo::startup::kCompiledPythonVersion,              \
                                                         kelvo_runtime_ver)) {                                  \
            PyErr_SetString(PyExc_ImportError, ::kelvo::startup::python_version_mismatch_message(               \
                                                   ::kelvo::startup::kCompiledPythonVersion, kelvo_runtime_ver) \
                                                   .c_str());                                                   \
            return nullptr;                                                                                     \
        }                                                                                                       \
    }

// The entry point: version gate, pybind11 internals, then the multi-phase
// definition (create = pybind11's caching creator, exec = the body below,
// multiple interpreters not supported).
#define KELVO_MODULE_PYINIT(name)                                                                            \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                                             \
    PYBIND11_PLUGIN_IMPL(name) {                                                                             \
        KELVO_CHECK_PYTHON_VERSION                                                                           \
        try {                                                                                                \
            pybind11::detail::ensure_internals();                                                            \
            static ::pybind11::detail::slots_array mod_def_slots = ::pybind11::detail::init_slots(           \
                &PYBIND11_CONCAT(pybind11_exec_, name), ::pybind11::multiple_interpreters::not_supported()); \
            static PyModuleDef def{PyModuleDef_HEAD_INIT,                                                    \
                                   PYBIND11_TOSTRING(name),                                                  \
                                   nullptr,                                                                  \
                                   0,                                                                        \
                                   nullptr,                                                                  \
                                   mod_def_slots.data(),                                                     \
                                   nullptr,                                                                  \
                                   nullptr,                                                                  \
                                   nullptr};                                                                 \
            return PyModuleDef_Init(&def);                                                                   \
        }                                                                                                    \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                                       \
        return nullptr;                                                                                      \
    }

// The exec slot installs the module's exception translator, then runs the
// body that follows the macro.
#define KELVO_MODULE(name, variable)                                             \
    static void PYBIND11_CONCAT(kelvo_module_body_, name)(::pybind11::module_&); \
    KELVO_MODULE_PYINIT(name)                                                    \
    PYBIND11_MODULE_EXEC(name, kelvo_module) {                                   \
        ::kelvo::bindings::keep_pending_memory_error();                          \
        PYBIND11_CONCAT(kelvo_module_body_, name)(kelvo_module);                 \
        ::kelvo::bindings::prepare_threads_on_entry(kelvo_module);               \
    }                                                                            \
    static void PYBIND11_CONCAT(kelvo_module_body_, name)(::pybind11::module_ & variable)
