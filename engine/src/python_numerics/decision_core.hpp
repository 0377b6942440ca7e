// DecisionCore: the C base of velmora.Decision (see decision_core.cpp).
#pragma once

#include "python/py_ref.hpp"

namespace velmora::python {

// A new heap type, or nullptr with an exception set.
PyObject* make_decision_core_type();

}  // namespace velmora::python
