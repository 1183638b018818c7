#pragma once
// Per-thread state made ready when a thread enters a module.
//
// The C++ runtime keeps each thread's exception state, and each module its
// thread_local variables, in thread-local blocks that glibc allocates on a
// thread's first use of them, and glibc ends the process ("cannot allocate
// memory for thread-local data") when that allocation fails.  A Python
// thread whose first call into a module runs the process out of address
// space (under RLIMIT_AS) would therefore end the process at the very throw
// that should become MemoryError.  Every bound function of a module is
// routed through entered(), which touches both blocks first, while memory is
// still left; the cost is one hash look-up per call.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/parallel/team_size.hpp"

namespace kelvo::bindings {

namespace thread_entry_detail {

using Impl = pybind11::handle (*)(pybind11::detail::function_call&);

/// The original implementation of every wrapped function record; written
/// while the module is defined (under the GIL), only read afterwards.
inline std::unordered_map<const pybind11::detail::function_record*, Impl>& originals() {
    static auto* table = new std::unordered_map<const pybind11::detail::function_record*, Impl>();
    return *table;
}

inline pybind11::handle entered(pybind11::detail::function_call& call) {
    ::kelvo::core::prepare_thread();  // the C++ runtime's block and this module's
    return originals().at(&call.func)(call);
}

inline void wrap_function(pybind11::handle value) {
    const pybind11::handle fn = pybind11::detail::get_function(value);
    if (!fn || !PyCFunction_Check(fn.ptr())) {
        return;
    }
    PyObject* self = PyCFunction_GET_SELF(fn.ptr());
    if (self == nullptr) {
        return;
    }
    for (pybind11::detail::function_record* rec = pybind11::detail::function_record_ptr_from_PyObject(self);
         rec != nullptr; rec = rec->next) {
        if (rec->impl != &entered && rec->impl != nullptr) {
            originals().emplace(rec, rec->impl);
            rec->impl = &entered;
        }
    }
}

inline bool ours(pybind11::handle value, const std::string& module) {
    if (!pybind11::hasattr(value, "__module__")) {
        return false;
    }
    const pybind11::object name = value.attr("__module__");
    if (!pybind11::isinstance<pybind11::str>(name)) {
        return false;
    }
    const std::string text = name.cast<std::string>();
    return text == module || text.rfind(module + ".", 0) == 0;
}

inline void wrap_namespace(pybind11::handle mapping, const std::string& module, std::unordered_set<PyObject*>& seen) {
    for (const pybind11::handle item : mapping.attr("values")()) {
        if (PyCFunction_Check(item.ptr()) || PyInstanceMethod_Check(item.ptr()) || PyMethod_Check(item.ptr())) {
            wrap_function(item);
        } else if (PyObject_TypeCheck(item.ptr(), &PyProperty_Type)) {
            for (const char* accessor : {"fget", "fset", "fdel"}) {
                wrap_function(item.attr(accessor));
            }
        } else if (PyObject_TypeCheck(item.ptr(), &PyStaticMethod_Type) ||
                   PyObject_TypeCheck(item.ptr(), &PyClassMethod_Type)) {
            wrap_function(item.attr("__func__"));
        } else if ((PyType_Check(item.ptr()) || PyModule_Check(item.ptr())) && seen.insert(item.ptr()).second) {
            const bool module_object = PyModule_Check(item.ptr());
            const std::string name = module_object ? item.attr("__name__").cast<std::string>() : std::string();
            if (module_object ? (name == module || name.rfind(module + ".", 0) == 0) : ours(item, module)) {
                wrap_namespace(item.attr("__dict__"), module, seen);
            }
        }
    }
}

}  // namespace thread_entry_detail

/// Routes every function, method and property accessor defined in module
/// `m` (its classes and submodules included) through the entry above.  Run
/// once, after the module's body.
inline void prepare_threads_on_entry(pybind11::module_& m) {
    std::unordered_set<PyObject*> seen{m.ptr()};
    thread_entry_detail::wrap_namespace(m.attr("__dict__"), m.attr("__name__").cast<std::string>(), seen);
}

}  // namespace kelvo::bindings
