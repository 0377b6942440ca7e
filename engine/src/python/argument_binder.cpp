// The binding rules and their messages.
#include "python/argument_binder.hpp"

#include <cstring>
#include <string>

namespace velmora::python {

namespace {

Failure type_error_from_format(PyObject* message) {
    if (message == nullptr) return Failure::take_pending();
    PyRef owned = PyRef::steal(message);
    PyRef exception = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, owned.get()));
    if (!exception) return Failure::take_pending();
    return Failure::of_exception(std::move(exception));
}

Failure too_many_positional(const Parameters& params, Py_ssize_t given) {
    std::string message = params.full_name;
    if (params.required == params.count) {
        message += " takes " + std::to_string(params.count);
    } else {
        message += " takes from " + std::to_string(params.required) + " to " +
                   std::to_string(params.count);
    }
    message += " positional arguments but " + std::to_string(given) +
               (given == 1 ? " was given" : " were given");
    return Failure::of(PyExc_TypeError, std::move(message));
}

Failure missing_required(const Parameters& params, PyObject* const* slots) {
    int missing[8];
    int count = 0;
    for (int i = 0; i < params.required; ++i) {
        if (slots[i] == nullptr) missing[count++] = i;
    }
    std::string message = params.full_name;
    message += " missing " + std::to_string(count) + " required positional " +
               (count == 1 ? "argument" : "arguments") + ": ";
    for (int k = 0; k < count; ++k) {
        if (k > 0) message += count == 2 ? " and " : (k == count - 1 ? ", and " : ", ");
        message += "'";
        message += params.names[missing[k]];
        message += "'";
    }
    return Failure::of(PyExc_TypeError, std::move(message));
}

// Places one keyword argument, or says why it cannot be placed.
std::optional<Failure> place_keyword(const Parameters& params, PyObject* keyword, PyObject* value,
                                     PyObject** slots) {
    int index = -1;
    if (PyUnicode_Check(keyword)) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (name == nullptr) {
            PyErr_Clear();  // not UTF-8: names no parameter
        } else {
            for (int i = 0; i < params.count; ++i) {
                if (std::strlen(params.names[i]) == static_cast<std::size_t>(size) &&
                    std::memcmp(params.names[i], name, static_cast<std::size_t>(size)) == 0) {
                    index = i;
                    break;
                }
            }
        }
    }
    if (index < 0) {
        return type_error_from_format(PyUnicode_FromFormat(
            "%s got an unexpected keyword argument '%S'", params.full_name, keyword));
    }
    if (slots[index] != nullptr) {
        return type_error_from_format(PyUnicode_FromFormat(
            "%s got multiple values for argument '%S'", params.full_name, keyword));
    }
    slots[index] = value;
    return std::nullopt;
}

std::optional<Failure> bind_positional(const Parameters& params, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject** slots) {
    for (int i = 0; i < params.count; ++i) slots[i] = nullptr;
    if (nargs > params.count) return too_many_positional(params, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    return std::nullopt;
}

std::optional<Failure> check_required(const Parameters& params, Py_ssize_t nargs,
                                      PyObject* const* slots) {
    if (nargs >= params.required) return std::nullopt;
    for (int i = 0; i < params.required; ++i) {
        if (slots[i] == nullptr) return missing_required(params, slots);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Failure> bind_tuple_and_dict(const Parameters& params, PyObject* args,
                                           PyObject* kwargs, PyObject** slots) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (auto failure = bind_positional(params, PySequence_Fast_ITEMS(args), nargs, slots)) {
        return failure;
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (auto failure = place_keyword(params, key, value, slots)) return failure;
        }
    }
    return check_required(params, nargs, slots);
}

std::optional<Failure> bind_fastcall_in_full(const Parameters& params, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames,
                                             PyObject** slots) {
    nargs = PyVectorcall_NARGS(nargs);
    if (auto failure = bind_positional(params, args, nargs, slots)) return failure;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (auto failure =
                    place_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) {
                return failure;
            }
        }
    }
    return check_required(params, nargs, slots);
}

}  // namespace velmora::python
