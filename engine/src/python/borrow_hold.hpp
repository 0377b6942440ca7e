// BorrowHold: a shared or exclusive hold on one instance's engine, taken
// from its borrow word and released when the hold goes out of scope.
// Conflicting requests fail at once; nothing ever waits.
#pragma once

#include "common/outcome.hpp"
#include "python/failure.hpp"
#include "python/py_bandit_engine.hpp"

namespace velmora::python {

class BorrowHold {
public:
    enum class Mode { shared, exclusive };

    // Checks that `self` is a BanditEngine, then takes the hold.
    static Outcome<BorrowHold, Failure> take(PyObject* self, Mode mode);

    BorrowHold(BorrowHold&& other) noexcept
        : engine_(std::exchange(other.engine_, nullptr)), mode_(other.mode_) {}
    BorrowHold& operator=(BorrowHold&&) = delete;
    ~BorrowHold() { release(); }

    BanditEngineCore& core() const { return engine_->core; }
    void release() noexcept;

private:
    BorrowHold(PyBanditEngine* engine, Mode mode) : engine_(engine), mode_(mode) {}
    PyBanditEngine* engine_;
    Mode mode_;
};

}  // namespace velmora::python
