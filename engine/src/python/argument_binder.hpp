// Binding of call arguments to parameters, one mechanism for every callable:
// positional arguments fill parameters from the left, keywords by exact
// name, with the interpreter-style TypeError messages on mismatch.
#pragma once

#include <optional>

#include "python/failure.hpp"
#include "python/py_ref.hpp"

namespace velmora::python {

struct Parameters {
    const char* full_name;       // "BanditEngine.pull()"
    const char* const* names;    // in order; each positional or keyword
    int count;
    int required;                // leading parameters that must be given
};

// Each slot receives a borrowed reference, or stays nullptr when empty.
// Constructor form: a tuple and a dictionary (or nullptr).
std::optional<Failure> bind_tuple_and_dict(const Parameters& params, PyObject* args,
                                           PyObject* kwargs, PyObject** slots);

// Vectorcall form: positional arguments, then the values of `kwnames`.
std::optional<Failure> bind_fastcall_in_full(const Parameters& params, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames,
                                             PyObject** slots);

// The same, with the common call (positional arguments only, as many as the
// callable takes) bound in line.
inline std::optional<Failure> bind_fastcall(const Parameters& params, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames,
                                            PyObject** slots) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargs);
    if (kwnames != nullptr || given < params.required || given > params.count) {
        return bind_fastcall_in_full(params, args, nargs, kwnames, slots);
    }
    for (int i = 0; i < params.count; ++i) slots[i] = i < given ? args[i] : nullptr;
    return std::nullopt;
}

}  // namespace velmora::python
