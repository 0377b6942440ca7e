// Router.route as a C method: the common call skips the Python frame.
#pragma once

#include "python/py_ref.hpp"

namespace velmora::python {

// route_method(router_type, general) -> a method descriptor for router_type.
// A call on an instance of exactly router_type with a query length that is
// None or a plain int and no exclusions (nor keywords) goes straight to
// decide(); every other call goes to `general`, the Python route, unchanged.
PyObject* route_method(PyObject* module, PyObject* const* args, Py_ssize_t count);

}  // namespace velmora::python
