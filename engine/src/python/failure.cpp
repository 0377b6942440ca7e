// How failures are carried, transformed by the argument-error rule, and
// finally raised.
#include "python/failure.hpp"

#include "common/internal_failure.hpp"
#include "python/internal_error.hpp"

namespace velmora::python {

Failure Failure::of(PyObject* type, std::string message) {
    return Failure(Kind::lazy, type, std::move(message), PyRef());
}

Failure Failure::of_exception(PyRef exception) {
    return Failure(Kind::object, nullptr, std::string(), std::move(exception));
}

Failure Failure::internal(std::string message) {
    return Failure(Kind::internal, nullptr, std::move(message), PyRef());
}

Failure Failure::take_pending() {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) {
        return of(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    PyObject* internal_type = internal_error_type();
    if (internal_type == nullptr) {
        // Without the type no exception can be of it: keep the one taken.
        PyErr_Clear();
        return of_exception(std::move(exception));
    }
    if (Py_TYPE(exception.get()) == reinterpret_cast<PyTypeObject*>(internal_type)) {
        PyErr_DisplayException(exception.get());
        PyRef text = PyRef::steal(PyObject_Str(exception.get()));
        const char* utf8 = nullptr;
        Py_ssize_t size = 0;
        if (text) utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return internal("internal error raised by Python code");
        }
        return internal(std::string(utf8, static_cast<std::size_t>(size)));
    }
    return of_exception(std::move(exception));
}

Failure Failure::type_mismatch(PyObject* obj, const char* target) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!qualname) return take_pending();
    PyRef message = PyRef::steal(
        PyUnicode_FromFormat("'%U' object cannot be converted to '%s'", qualname.get(), target));
    if (!message) return take_pending();
    PyRef exception = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!exception) return take_pending();
    return of_exception(std::move(exception));
}

Failure Failure::for_argument(const char* name) && {
    switch (kind_) {
        case Kind::internal:
            return std::move(*this);
        case Kind::lazy:
            if (type_ != PyExc_TypeError) return std::move(*this);
            return of(PyExc_TypeError, "argument '" + std::string(name) + "': " + message_);
        case Kind::object:
            break;
    }
    if (!Py_IS_TYPE(exception_.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        return std::move(*this);
    }
    PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name, exception_.get()));
    if (!message) return take_pending();
    PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) return take_pending();
    PyObject* cause = PyException_GetCause(exception_.get());  // new reference or NULL
    if (cause != nullptr) PyException_SetCause(replacement.get(), cause);  // steals
    return of_exception(std::move(replacement));
}

void Failure::raise() && {
    switch (kind_) {
        case Kind::lazy: {
            PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
                message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
            if (text) PyErr_SetObject(type_, text.get());
            return;
        }
        case Kind::object: {
            // As a raise statement would: chained to the exception being handled.
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception_.get()));
            PyErr_SetObject(type, exception_.get());
            return;
        }
        case Kind::internal:
            raise_internal_error(message_.data(), static_cast<Py_ssize_t>(message_.size()));
            return;
    }
}

PyObject* must_succeed(PyObject* result) {
    if (result == nullptr) {
        PyErr_Print();
        raise_internal_failure("Python API call failed");
    }
    return result;
}

void must_succeed(int status) {
    if (status < 0) must_succeed(static_cast<PyObject*>(nullptr));
}

}  // namespace velmora::python
