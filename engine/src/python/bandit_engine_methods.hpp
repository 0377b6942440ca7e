// The entry points of BanditEngine: constructor, deallocator, methods and
// property getters, as the class's slots refer to them.
#pragma once

#include "python/py_ref.hpp"

namespace velmora::python {

PyObject* bandit_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void bandit_engine_dealloc(PyObject* self);

PyObject* bandit_engine_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* bandit_engine_update_from_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
PyObject* bandit_engine_get_arms_json(PyObject* self, PyObject* unused);

PyObject* bandit_engine_get_bandit_id(PyObject* self, void* closure);
PyObject* bandit_engine_get_bandit_name(PyObject* self, void* closure);
PyObject* bandit_engine_get_dimensions(PyObject* self, void* closure);
PyObject* bandit_engine_get_num_arms(PyObject* self, void* closure);

}  // namespace velmora::python
