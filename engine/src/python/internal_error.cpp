// Creating and raising the internal-error exception.
#include "python/internal_error.hpp"

namespace velmora::python {

namespace {
PyObject* created_type = nullptr;  // set once, under the interpreter lock
}  // namespace

PyObject* internal_error_type() {
    if (created_type == nullptr) {
        created_type = PyErr_NewExceptionWithDoc(
            "velmora.EngineInternalError",
            "The velmora engine broke one of its own invariants. This is a bug in\n"
            "velmora, not in the caller's input; the operation was abandoned and\n"
            "the engine's state is as the failed call left it.",
            PyExc_BaseException, nullptr);
    }
    return created_type;
}

void raise_internal_error(const char* message, Py_ssize_t length) {
    PyObject* type = internal_error_type();
    if (type == nullptr) return;  // the creation error stays pending
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message, length, "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

}  // namespace velmora::python
