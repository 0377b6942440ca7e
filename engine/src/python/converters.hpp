// Conversion of bound arguments to engine values. Failures already follow
// the argument-error rule: a TypeError names the argument it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"
#include "python/failure.hpp"

namespace velmora::python {

// A str (or subclass) as its UTF-8 text, read in place: the view lives as
// long as the object does.
Outcome<std::string_view, Failure> convert_text(PyObject* obj, const char* name);

// An empty slot or None is no value; otherwise an int or an object with
// __index__ in 0 .. 2**64-1.
Outcome<std::optional<std::uint64_t>, Failure> convert_optional_u64_in_full(PyObject* obj,
                                                                            const char* name);

// The same, with no value and an int in range converted in line.
inline Outcome<std::optional<std::uint64_t>, Failure> convert_optional_u64(PyObject* obj,
                                                                           const char* name) {
    if (obj == nullptr || obj == Py_None) return std::optional<std::uint64_t>();
    if (PyLong_CheckExact(obj)) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
        if (value != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
            return std::optional<std::uint64_t>(value);
        }
        PyErr_Clear();  // the full conversion raises it again, as its own
    }
    return convert_optional_u64_in_full(obj, name);
}

// An empty slot or None leaves `out` empty (nothing is excluded).
// Otherwise any sequence but a str, its items signed 32-bit integers, kept
// in iteration order.
Status<Failure> convert_exclusion_list_in_full(PyObject* obj, const char* name,
                                               std::vector<std::int32_t>& out);

// The same, with no list taken in line.
inline Status<Failure> convert_exclusion_list(PyObject* obj, const char* name,
                                              std::vector<std::int32_t>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.clear();
        return Success{};
    }
    return convert_exclusion_list_in_full(obj, name, out);
}

}  // namespace velmora::python
