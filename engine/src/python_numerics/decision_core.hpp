// DecisionCore: the C base of velmora.Decision (see decision_core.cpp).
#pragma once

#include "python/py_ref.hpp"

namespace velmora::python {

// A new heap type, or nullptr with an exception set.
PyObject* make_decision_core_type();

// decide(type, acquire, release, pull, holder, query_length, excluded, owner):
// under the lock (acquire() ... release(), released on every path), reads
// holder._published and calls pull(query_length, excluded); then makes the
// decision of `type` over the result. One C call for a route's hot path.
PyObject* decide(PyObject* module, PyObject* const* args, Py_ssize_t count);

}  // namespace velmora::python
