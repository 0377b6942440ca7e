// The entry points of BanditEngine. Each binds its arguments, takes its hold
// on the instance, converts, calls the engine and builds the result, in that
// order; any failure ends the call with the hold already released.
#include "python/bandit_engine_methods.hpp"

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "python/argument_binder.hpp"
#include "python/borrow_hold.hpp"
#include "python/converters.hpp"
#include "python/entry_guard.hpp"
#include "python/failure.hpp"
#include "python/py_bandit_engine.hpp"

namespace velmora::python {

namespace {

constexpr const char* new_names[] = {"bandit_json", "seed"};
constexpr Parameters new_parameters{"BanditEngine.__new__()", new_names, 2, 1};

constexpr const char* pull_names[] = {"query_length", "exclude_ids"};
constexpr Parameters pull_parameters{"BanditEngine.pull()", pull_names, 2, 0};

constexpr const char* update_names[] = {"bandit_json"};
constexpr Parameters update_parameters{"BanditEngine.update_from_sync()", update_names, 1, 1};

PyObject* raise(Failure failure) {
    std::move(failure).raise();
    return nullptr;
}

PyObject* raise_engine_error(EngineError error) {
    return raise(Failure::of(PyExc_ValueError, std::move(error.message)));
}

PyRef text_result(std::string_view text) {
    return PyRef::steal(must_succeed(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

// The pull result is ASCII by construction: copying it into a compact
// ASCII str gives the same object as decoding it, without the decoding.
PyRef ascii_result(std::string_view text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    PyObject* str = must_succeed(PyUnicode_New(size, 127));
    std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    return PyRef::steal(str);
}

// Reads one field of the engine under a shared hold.
template <class Read>
PyObject* shared_read(PyObject* self, Read read) {
    return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        Outcome<BorrowHold, Failure> hold = BorrowHold::take(self, BorrowHold::Mode::shared);
        if (!hold) return raise(std::move(hold).error());
        return must_succeed(read(hold.value().core().state()));
    });
}

}  // namespace

PyObject* bandit_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2];
        if (auto failure = bind_tuple_and_dict(new_parameters, args, kwargs, slots)) {
            return raise(std::move(*failure));
        }
        Outcome<std::string_view, Failure> text = convert_text(slots[0], "bandit_json");
        if (!text) return raise(std::move(text).error());
        Outcome<std::optional<std::uint64_t>, Failure> seed = convert_optional_u64(slots[1], "seed");
        if (!seed) return raise(std::move(seed).error());

        EngineResult<BanditEngineCore> core = BanditEngineCore::create(text.value(), seed.value());
        if (!core) return raise_engine_error(std::move(core).error());

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        if (alloc == nullptr) alloc = PyType_GenericAlloc;
        PyObject* obj = alloc(type, 0);
        if (obj == nullptr) {
            if (!PyErr_Occurred()) {
                return raise(Failure::of(PyExc_SystemError,
                                         "attempted to fetch exception but none was set"));
            }
            return nullptr;
        }
        auto* self = reinterpret_cast<PyBanditEngine*>(obj);
        new (&self->core) BanditEngineCore(std::move(core).value());
        new (&self->borrow) std::atomic<std::int64_t>(0);
        return obj;
    });
}

void bandit_engine_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    auto* self = reinterpret_cast<PyBanditEngine*>(obj);
    try {
        self->core.~BanditEngineCore();
        self->borrow.~atomic();
    } catch (...) {
        static constexpr char text[] = "failure while destroying a BanditEngine";
        raise_internal_error(text, sizeof text - 1);
        PyErr_WriteUnraisable(obj);
    }
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(obj);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

namespace {

Outcome<PyRef, Failure> pull_under_hold(PyObject* self, PyObject* const* slots) {
    Outcome<BorrowHold, Failure> hold = BorrowHold::take(self, BorrowHold::Mode::exclusive);
    if (!hold) return failed(std::move(hold).error());
    Outcome<std::optional<std::uint64_t>, Failure> query_length =
        convert_optional_u64(slots[0], "query_length");
    if (!query_length) return failed(std::move(query_length).error());
    BanditEngineCore& core = hold.value().core();
    std::vector<std::int32_t>& exclude_ids = core.exclusion_buffer();
    Status<Failure> converted = convert_exclusion_list(slots[1], "exclude_ids", exclude_ids);
    if (!converted) {
        core.release_long_exclusion_buffers();  // the pull that would have is not made
        return failed(std::move(converted).error());
    }
    EngineResult<std::string_view> result =
        core.pull(query_length.value(), exclude_ids);
    if (!result) return failed(Failure::of(PyExc_ValueError, std::move(result).error().message));
    return ascii_result(result.value());
}

Status<Failure> update_under_hold(PyObject* self, PyObject* const* slots) {
    Outcome<BorrowHold, Failure> hold = BorrowHold::take(self, BorrowHold::Mode::exclusive);
    if (!hold) return failed(std::move(hold).error());
    Outcome<std::string_view, Failure> text = convert_text(slots[0], "bandit_json");
    if (!text) return failed(std::move(text).error());
    EngineStatus updated = hold.value().core().update_from_sync(text.value());
    if (!updated) return failed(Failure::of(PyExc_ValueError, std::move(updated).error().message));
    return Success{};
}

}  // namespace

PyObject* bandit_engine_pull(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[2];
        if (auto failure = bind_fastcall(pull_parameters, args, nargs, kwnames, slots)) {
            return raise(std::move(*failure));
        }
        Outcome<PyRef, Failure> result = pull_under_hold(self, slots);
        if (!result) return raise(std::move(result).error());
        return std::move(result).value().release();
    });
}

PyObject* bandit_engine_update_from_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* slots[1];
        if (auto failure = bind_fastcall(update_parameters, args, nargs, kwnames, slots)) {
            return raise(std::move(*failure));
        }
        Status<Failure> updated = update_under_hold(self, slots);
        if (!updated) return raise(std::move(updated).error());
        Py_RETURN_NONE;
    });
}

PyObject* bandit_engine_get_arms_json(PyObject* self, PyObject*) {
    return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string text;
        {
            Outcome<BorrowHold, Failure> hold = BorrowHold::take(self, BorrowHold::Mode::shared);
            if (!hold) return raise(std::move(hold).error());
            text = hold.value().core().get_arms_json();
        }
        return text_result(text).release();
    });
}

PyObject* bandit_engine_get_bandit_id(PyObject* self, void*) {
    return shared_read(self, [](const EngineState& st) {
        return PyLong_FromLongLong(st.bandit_id);
    });
}

PyObject* bandit_engine_get_bandit_name(PyObject* self, void*) {
    return shared_read(self, [](const EngineState& st) {
        return PyUnicode_FromStringAndSize(st.name.data(), static_cast<Py_ssize_t>(st.name.size()));
    });
}

PyObject* bandit_engine_get_dimensions(PyObject* self, void*) {
    return shared_read(self, [](const EngineState& st) {
        return PyLong_FromUnsignedLongLong(st.dimensions());
    });
}

PyObject* bandit_engine_get_num_arms(PyObject* self, void*) {
    return shared_read(self, [](const EngineState& st) {
        return PyLong_FromUnsignedLongLong(st.num_arms());
    });
}

}  // namespace velmora::python
