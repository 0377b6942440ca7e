// PyBanditEngine: the native instance of BanditEngine (object header, one
// engine owned by value, the borrow word) and the class object.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/bandit_engine_core.hpp"
#include "python/py_ref.hpp"

namespace velmora::python {

struct PyBanditEngine {
    PyObject_HEAD
    BanditEngineCore core;
    // 0 free, -1 held by one exclusive call, n > 0 held by n shared readers.
    std::atomic<std::int64_t> borrow;
};

// The class, created on first need and kept for the life of the process;
// nullptr with an exception set if creation fails.
PyTypeObject* bandit_engine_type();

}  // namespace velmora::python
