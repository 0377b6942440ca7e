// The internal-error exception: raised when the engine breaks one of its
// own invariants. It derives from BaseException so that a caller's
// `except Exception` does not swallow a bug in the module.
#pragma once

#include "python/py_ref.hpp"

namespace velmora::python {

// The exception type, created on first need; nullptr with an exception set
// if it cannot be created.
PyObject* internal_error_type();

// Sets the internal-error exception with `message` as its one argument.
void raise_internal_error(const char* message, Py_ssize_t length);

}  // namespace velmora::python
