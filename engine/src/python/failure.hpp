// Failure: a Python-level failure on its way to the entry point that raises
// it. Either an exception type with a message (the exception object is made
// only when raised), an exception object already made, or an internal
// failure of the module.
#pragma once

#include <string>

#include "python/py_ref.hpp"

namespace velmora::python {

class Failure {
public:
    // `type` is one of the interpreter's static exception types.
    static Failure of(PyObject* type, std::string message);
    static Failure of_exception(PyRef exception);
    static Failure internal(std::string message);
    // Takes the exception pending in the interpreter. With none pending it is
    // a SystemError; one of the internal-error type raised by Python code is
    // printed and becomes the module's own internal failure.
    static Failure take_pending();
    // "'{T}' object cannot be converted to '{target}'", T the qualname of
    // the object's type.
    static Failure type_mismatch(PyObject* obj, const char* target);

    // The argument-error rule: an exception of exactly TypeError becomes a
    // TypeError prefixed "argument '{name}': ", keeping the replaced
    // exception's own __cause__; any other passes unchanged.
    Failure for_argument(const char* name) &&;

    // Sets the interpreter's error indicator.
    void raise() &&;

private:
    enum class Kind { lazy, object, internal };
    Failure(Kind kind, PyObject* type, std::string message, PyRef exception)
        : kind_(kind), type_(type), message_(std::move(message)), exception_(std::move(exception)) {}

    Kind kind_;
    PyObject* type_;  // borrowed; static exception types only
    std::string message_;
    PyRef exception_;
};

// For interpreter calls that have to succeed (result strings, integers,
// lists): on nullptr, prints the pending exception and throws the internal
// failure "Python API call failed".
PyObject* must_succeed(PyObject* result);
// The same for calls that report failure as -1.
void must_succeed(int status);

}  // namespace velmora::python
