// The shared conversion rules for str, optional unsigned and id-list
// arguments.
#include "python/converters.hpp"

#include <algorithm>
#include <limits>

namespace velmora::python {

namespace {

constexpr const char* str_refusal =
    "a str cannot be taken as a sequence of arm ids to exclude";

Failed<Failure> argument_failure(Failure failure, const char* name) {
    return Failed<Failure>{std::move(failure).for_argument(name)};
}

}  // namespace

Outcome<std::string_view, Failure> convert_text(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        return argument_failure(Failure::type_mismatch(obj, "PyString"), name);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return argument_failure(Failure::take_pending(), name);
    return std::string_view(data, static_cast<std::size_t>(size));
}

Outcome<std::optional<std::uint64_t>, Failure> convert_optional_u64_in_full(PyObject* obj,
                                                                            const char* name) {
    if (obj == nullptr || obj == Py_None) return std::optional<std::uint64_t>();
    unsigned long long value;
    if (PyLong_Check(obj)) {
        value = PyLong_AsUnsignedLongLong(obj);
    } else {
        PyRef index = PyRef::steal(PyNumber_Index(obj));
        if (!index) return argument_failure(Failure::take_pending(), name);
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return argument_failure(Failure::take_pending(), name);
    }
    return std::optional<std::uint64_t>(value);
}

Status<Failure> convert_exclusion_list_in_full(PyObject* obj, const char* name,
                                               std::vector<std::int32_t>& out) {
    out.clear();
    if (obj == nullptr || obj == Py_None) return Success{};
    if (PyUnicode_Check(obj)) {
        return argument_failure(Failure::of(PyExc_TypeError, str_refusal), name);
    }
    if (!PySequence_Check(obj)) {
        return argument_failure(Failure::type_mismatch(obj, "Sequence"), name);
    }
    const Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        // Only a hint: a hostile __len__ must not make us reserve gigabytes.
        out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator) return argument_failure(Failure::take_pending(), name);
    for (;;) {
        PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) return argument_failure(Failure::take_pending(), name);
            break;
        }
        const long value = PyLong_AsLong(item.get());
        if (value == -1 && PyErr_Occurred()) {
            return argument_failure(Failure::take_pending(), name);
        }
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max()) {
            return argument_failure(
                Failure::of(PyExc_OverflowError, "out of range integral type conversion attempted"),
                name);
        }
        out.push_back(static_cast<std::int32_t>(value));
    }
    return Success{};
}

}  // namespace velmora::python
