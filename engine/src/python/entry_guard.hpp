// guard_entry: the boundary between the interpreter and C++. Every entry
// point runs its body through it, so no C++ exception ever unwinds into the
// interpreter: internal failures become the internal-error exception and
// exhausted memory becomes MemoryError.
#pragma once

#include <cstring>
#include <exception>
#include <new>

#include "common/internal_failure.hpp"
#include "python/internal_error.hpp"

namespace velmora::python {

template <class R, class Body>
R guard_entry(R on_failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const InternalFailure& failure) {
        const std::string& text = failure.message();
        raise_internal_error(text.data(), static_cast<Py_ssize_t>(text.size()));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        raise_internal_error(failure.what(), static_cast<Py_ssize_t>(std::strlen(failure.what())));
    } catch (...) {
        static constexpr char text[] = "unexpected C++ exception";
        raise_internal_error(text, sizeof text - 1);
    }
    return on_failure;
}

}  // namespace velmora::python
