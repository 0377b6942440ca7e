// The module _numerics: the engine's own numerics for the service half, so
// that the rows it rebuilds hold the very doubles the engine scored. Built
// from the core's correctly rounded ln; it shares the internal-error type
// with _engine without adding a name to _engine, and carries the C base of
// a routing decision and the C method behind Router.route's common call.
#include <atomic>
#include <cstdint>

#include "common/correctly_rounded.hpp"
#include "python/internal_error.hpp"
#include "python_numerics/decision_core.hpp"
#include "python_numerics/route_method.hpp"
#include "python/py_ref.hpp"

namespace velmora::python {

namespace {

PyObject* numerics_ln(PyObject*, PyObject* value) {
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(correctly_rounded::ln(x));
}

// ln(max(n, 1)) of the length rounded to the nearest double, as a pull
// computes it; 0.0 for None.
PyObject* numerics_query_term(PyObject*, PyObject* value) {
    if (value == Py_None) return PyFloat_FromDouble(0.0);
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) return nullptr;
    const unsigned long long length = PyLong_AsUnsignedLongLong(index.get());
    if (length == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    const std::uint64_t at_least_one = length < 1 ? 1 : static_cast<std::uint64_t>(length);
    return PyFloat_FromDouble(correctly_rounded::ln(static_cast<double>(at_least_one)));
}

PyObject* numerics_engine_internal_error(PyObject*, PyObject*) {
    PyObject* type = internal_error_type();
    return type == nullptr ? nullptr : Py_NewRef(type);
}

PyMethodDef functions[] = {
    {"ln", numerics_ln, METH_O,
     "ln($module, x, /)\n--\n\nThe natural logarithm of x, correctly rounded, as the engine takes it."},
    {"query_term", numerics_query_term, METH_O,
     "query_term($module, query_length, /)\n--\n\n"
     "ln(max(query_length, 1)) as a pull computes it; 0.0 for None."},
    {"engine_internal_error", numerics_engine_internal_error, METH_NOARGS,
     "engine_internal_error($module, /)\n--\n\n"
     "The engine's internal-error exception type, created on first need."},
    {"decide", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decide)), METH_FASTCALL,
     "decide($module, acquire, release, pull, holder, query_length, excluded, owner, /)\n--\n\n"
     "Pull under the lock and make the decision: the hot path of Router.route."},
    {"route_method", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(route_method)), METH_FASTCALL,
     "route_method($module, router_type, general, /)\n--\n\n"
     "Router.route in C for the common call; every other call goes to general."},
    {"set_decision_readers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_decision_readers)),
     METH_FASTCALL,
     "set_decision_readers($module, scores_of, features_of, /)\n--\n\n"
     "The functions that build a decision's scores and feature row on first read."},
    {"mark_recorded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mark_recorded)), METH_FASTCALL,
     "mark_recorded($module, decision, /)\n--\n\n"
     "Mark a decision recorded; False if it already was."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_numerics",
    "The engine's correctly rounded numerics, for the service half.",
    0,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace velmora::python

PyMODINIT_FUNC PyInit__numerics() {
    using velmora::python::PyRef;
    // The Decision type and the readers are process-wide, as _engine's state
    // is: only the interpreter that first imports the module may use it.
    static std::atomic<std::int64_t> recorded_interpreter_id{-1};
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    std::int64_t expected = -1;
    if (!recorded_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "velmora._numerics does not support sub-interpreters; "
                        "import it from the main interpreter only");
        return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_Create(&velmora::python::module_definition));
    if (!module) return nullptr;
    PyRef core = PyRef::steal(velmora::python::make_decision_core_type());
    if (!core) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "Decision", core.get()) < 0) return nullptr;
    return module.release();
}
