// InternalFailure: a broken invariant (an index outside its array, a key
// missing from a map built from the same arms). It ends the operation at once
// and is turned into the module's internal-error exception at the boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace velmora {

class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] void raise_internal_failure(std::string message);

// Every array access in the numerics goes through this check first.
[[noreturn]] void raise_index_out_of_range(const char* where, std::uint64_t index,
                                           std::uint64_t length);

inline void check_index(const char* where, std::uint64_t index, std::uint64_t length) {
    if (index >= length) [[unlikely]] {
        raise_index_out_of_range(where, index, length);
    }
}

}  // namespace velmora
