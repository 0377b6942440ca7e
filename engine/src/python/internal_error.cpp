// Creating and raising the internal-error exception.
//
// The type is created on first need and kept in the interpreter's dict for
// extensions, so that _engine and _numerics (which lets `velmora` name the
// type before any failure) find the one same type, whichever needs it first.
#include "python/internal_error.hpp"

namespace velmora::python {

namespace {
PyObject* created_type = nullptr;  // set once, under the interpreter lock

constexpr const char* kShareKey = "velmora.EngineInternalError";
}  // namespace

PyObject* internal_error_type() {
    if (created_type != nullptr) return created_type;
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter dict for extension state");
        return nullptr;
    }
    PyObject* found = PyDict_GetItemString(shared, kShareKey);  // borrowed
    if (found != nullptr) {
        created_type = Py_NewRef(found);
        return created_type;
    }
    PyRef type = PyRef::steal(PyErr_NewExceptionWithDoc(
        kShareKey,
        "The velmora engine broke one of its own invariants. This is a bug in\n"
        "velmora, not in the caller's input; the operation was abandoned and\n"
        "the engine's state is as the failed call left it.",
        PyExc_BaseException, nullptr));
    if (!type) return nullptr;
    // Not shared means not created: the other module must never make a second type.
    // A key of our own rather than PyDict_SetItemString's, which interns it:
    // interned strings are immortal, and the key would outlive the dict.
    PyRef key = PyRef::steal(PyUnicode_FromString(kShareKey));
    if (!key || PyDict_SetItem(shared, key.get(), type.get()) < 0) return nullptr;
    created_type = type.release();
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
