// Outcome<T, E>: a value or an error, returned by engine operations whose
// failures are data rather than exceptions.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

template <class E>
struct Failed {
    E error;
};

template <class E>
Failed<std::decay_t<E>> failed(E&& error) {
    return Failed<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failed<E> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return *std::get_if<0>(&storage_); }
    const T& value() const& { return *std::get_if<0>(&storage_); }
    T&& value() && { return std::move(*std::get_if<0>(&storage_)); }

    E& error() & { return *std::get_if<1>(&storage_); }
    const E& error() const& { return *std::get_if<1>(&storage_); }
    E&& error() && { return std::move(*std::get_if<1>(&storage_)); }

private:
    std::variant<T, E> storage_;
};

// The value-less form: success, or an error.
struct Success {};

template <class E>
using Status = Outcome<Success, E>;

}  // namespace velmora
