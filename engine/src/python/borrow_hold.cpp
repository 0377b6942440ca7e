// Taking and releasing holds on the borrow word.
#include "python/borrow_hold.hpp"

namespace velmora::python {

Outcome<BorrowHold, Failure> BorrowHold::take(PyObject* self, Mode mode) {
    PyTypeObject* type = bandit_engine_type();
    if (type == nullptr) return failed(Failure::take_pending());
    if (Py_TYPE(self) != type && !PyType_IsSubtype(Py_TYPE(self), type)) {
        return failed(Failure::type_mismatch(self, "BanditEngine"));
    }
    auto* engine = reinterpret_cast<PyBanditEngine*>(self);
    std::int64_t seen = engine->borrow.load();
    if (mode == Mode::exclusive) {
        std::int64_t expected = 0;
        if (!engine->borrow.compare_exchange_strong(expected, -1)) {
            return failed(Failure::of(PyExc_RuntimeError, "Already borrowed"));
        }
    } else {
        for (;;) {
            if (seen == -1) return failed(Failure::of(PyExc_RuntimeError, "Already mutably borrowed"));
            if (engine->borrow.compare_exchange_strong(seen, seen + 1)) break;
        }
    }
    return BorrowHold(engine, mode);
}

void BorrowHold::release() noexcept {
    if (engine_ == nullptr) return;
    if (mode_ == Mode::exclusive) {
        engine_->borrow.store(0);
    } else {
        engine_->borrow.fetch_sub(1);
    }
    engine_ = nullptr;
}

}  // namespace velmora::python
