// The module _engine: single-phase initialization, once per process and
// only in the interpreter that first imports it.
#include <atomic>
#include <cstdint>

#include "python/entry_guard.hpp"
#include "python/failure.hpp"
#include "python/py_bandit_engine.hpp"

namespace velmora::python {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_engine",
    "Python module entry point.",
    0,        // no per-module state
    nullptr,  // no module-level functions
    nullptr,  // single-phase: no slots
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> recorded_interpreter_id{-1};
PyObject* cached_module = nullptr;  // set once, under the interpreter lock

constexpr int api_version = 1013;

bool add_to_all(PyObject* module) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef::steal(must_succeed(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) {
        std::move(Failure::type_mismatch(all.get(), "PyList")).raise();
        return false;
    }
    PyRef name = PyRef::steal(must_succeed(PyUnicode_FromStringAndSize("BanditEngine", 12)));
    must_succeed(PyList_Append(all.get(), name.get()));
    return true;
}

bool run_module_body(PyObject* module) {
    PyTypeObject* type = bandit_engine_type();
    if (type == nullptr) {
        PyRef cause = PyRef::steal(PyErr_GetRaisedException());
        PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class BanditEngine");
        if (cause) {
            PyRef error = PyRef::steal(PyErr_GetRaisedException());
            PyException_SetCause(error.get(), cause.release());
            PyErr_SetRaisedException(error.release());
        }
        return false;
    }
    if (!add_to_all(module)) return false;
    return PyObject_SetAttrString(module, "BanditEngine", reinterpret_cast<PyObject*>(type)) == 0;
}

PyObject* initialize_module() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id < 0) return nullptr;
    std::int64_t expected = -1;
    if (!recorded_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "velmora._engine does not support sub-interpreters; "
                        "import it from the main interpreter only");
        return nullptr;
    }
    if (cached_module != nullptr) return Py_NewRef(cached_module);

    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, api_version));
    if (!module) return nullptr;
    if (!run_module_body(module.get())) return nullptr;  // nothing cached: a later import retries
    if (cached_module == nullptr) cached_module = module.release();
    return Py_NewRef(cached_module);
}

}  // namespace

}  // namespace velmora::python

PyMODINIT_FUNC PyInit__engine(void) {
    using namespace velmora::python;
    return guard_entry<PyObject*>(nullptr, [] { return initialize_module(); });
}
