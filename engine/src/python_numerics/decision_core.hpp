// velmora.Decision, a C type (see decision_core.cpp), and its helpers.
#pragma once

#include "python/py_ref.hpp"

namespace velmora::python {

// The Decision type, created once (a new reference), or nullptr with an
// exception set.
PyObject* make_decision_core_type();

// set_decision_readers(scores_of, features_of): the Python functions that
// build a decision's scores and feature row on first read.
PyObject* set_decision_readers(PyObject* module, PyObject* const* args, Py_ssize_t count);

// mark_recorded(decision) -> True if it was not marked yet (and now is).
PyObject* mark_recorded(PyObject* module, PyObject* const* args, Py_ssize_t count);

// decide(acquire, release, pull, holder, query_length, excluded, owner):
// under the lock (acquire() ... release(), released on every path), reads
// holder._published and calls pull(query_length, excluded); then makes the
// Decision over the result. One C call for a route's hot path.
PyObject* decide(PyObject* module, PyObject* const* args, Py_ssize_t count);

}  // namespace velmora::python
