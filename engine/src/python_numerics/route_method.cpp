// Router.route's hot path in C. The Python route stays the one definition of
// the behaviour; this method takes only the calls it can make the same way
// (the router's own slots, a plain int or None, no exclusions) and hands
// every other call to it untouched.
#include "python_numerics/route_method.hpp"

#include <cstring>

#include "python_numerics/decision_core.hpp"

namespace velmora::python {

namespace {

// Set by route_method under the interpreter lock; one router class at a time.
PyTypeObject* router_type = nullptr;
PyObject* general_route = nullptr;
Py_ssize_t acquire_offset = 0, release_offset = 0, pull_offset = 0, token_offset = 0;

PyObject* slot_at(PyObject* self, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

PyObject* call_general(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
    PyRef bound = PyRef::steal(PyMethod_New(general_route, self));
    if (!bound) return nullptr;
    return PyObject_Vectorcall(bound.get(), args, static_cast<std::size_t>(count), kwnames);
}

PyObject* route(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
    PyObject* query_length = count > 0 ? args[0] : Py_None;
    const bool common = kwnames == nullptr && Py_TYPE(self) == router_type &&
                        (count <= 1 || (count == 2 && args[1] == Py_None)) &&
                        (query_length == Py_None || PyLong_CheckExact(query_length));
    if (!common) return call_general(self, args, count, kwnames);
    // Owned: the lock may wait with the interpreter lock released, and
    // another thread could rebind a slot meanwhile.
    PyRef acquire = PyRef::new_ref(slot_at(self, acquire_offset));
    PyRef release = PyRef::new_ref(slot_at(self, release_offset));
    PyRef pull = PyRef::new_ref(slot_at(self, pull_offset));
    PyRef token = PyRef::new_ref(slot_at(self, token_offset));
    if (!acquire || !release || !pull || !token) return call_general(self, args, count, kwnames);
    PyObject* decide_args[] = {acquire.get(), release.get(), pull.get(), self, query_length, Py_None,
                               token.get()};
    return decide(nullptr, decide_args, 7);
}

// The offset of router_type's object slot `name`, or -1 with an exception set.
Py_ssize_t slot_offset(PyTypeObject* type, const char* name) {
    // On the class, a slot's attribute is its member descriptor.
    PyRef found = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    PyObject* descriptor = found.get();
    if (descriptor == nullptr) PyErr_Clear();
    if (descriptor == nullptr || Py_TYPE(descriptor) != &PyMemberDescr_Type) {
        PyErr_Format(PyExc_TypeError, "%.100s must declare %s in __slots__", type->tp_name, name);
        return -1;
    }
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & Py_READONLY) != 0) {
        PyErr_Format(PyExc_TypeError, "%.100s.%s is not an object slot", type->tp_name, name);
        return -1;
    }
    return member->offset;
}

constexpr char kSignature[] = "route($self, /, query_length=None, exclude_ids=None)\n--\n\n";

}  // namespace

PyObject* route_method(PyObject*, PyObject* const* args, Py_ssize_t count) {
    if (count != 2 || !PyType_Check(args[0]) || !PyCallable_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "route_method(router_type, general) takes a type and a callable");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(args[0]);
    const Py_ssize_t acquire = slot_offset(type, "_acquire");
    const Py_ssize_t release = acquire < 0 ? -1 : slot_offset(type, "_release");
    const Py_ssize_t pull = release < 0 ? -1 : slot_offset(type, "_pull");
    const Py_ssize_t token = pull < 0 ? -1 : slot_offset(type, "_token");
    if (token < 0) return nullptr;
    // The method keeps the general route's documentation.
    PyRef doc = PyRef::steal(PyObject_GetAttrString(args[1], "__doc__"));
    if (!doc) return nullptr;
    Py_ssize_t doc_size = 0;
    const char* doc_text = doc.get() == Py_None ? "" : PyUnicode_AsUTF8AndSize(doc.get(), &doc_size);
    if (doc_text == nullptr) return nullptr;
    // The definition must outlive the descriptor, which lives as long as the
    // class: made once per call, never freed (a call per class definition).
    const std::size_t size = sizeof kSignature - 1 + static_cast<std::size_t>(doc_size) + 1;
    auto* text = static_cast<char*>(PyMem_RawMalloc(size));
    auto* definition = static_cast<PyMethodDef*>(PyMem_RawMalloc(sizeof(PyMethodDef)));
    if (text == nullptr || definition == nullptr) {
        PyMem_RawFree(text);
        PyMem_RawFree(definition);
        return PyErr_NoMemory();
    }
    std::memcpy(text, kSignature, sizeof kSignature - 1);
    std::memcpy(text + sizeof kSignature - 1, doc_text, static_cast<std::size_t>(doc_size) + 1);
    definition->ml_name = "route";
    definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(route));
    definition->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    definition->ml_doc = text;
    PyObject* descriptor = PyDescr_NewMethod(type, definition);
    if (descriptor == nullptr) {
        PyMem_RawFree(text);
        PyMem_RawFree(definition);
        return nullptr;
    }
    Py_XSETREF(general_route, Py_NewRef(args[1]));
    Py_XSETREF(router_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(args[0])));
    acquire_offset = acquire;
    release_offset = release;
    pull_offset = pull;
    token_offset = token;
    return descriptor;
}

}  // namespace velmora::python
