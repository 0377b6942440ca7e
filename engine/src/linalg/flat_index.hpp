// flat_index: the position row * stride + column in a row-major array,
// checked against the array's length before the access it guards. The
// arithmetic must not wrap: a huge stride would otherwise alias a small,
// seemingly valid position.
#pragma once

#include <cstdint>

#include "common/internal_failure.hpp"

namespace velmora {

[[noreturn]] void raise_flat_index_overflow(const char* where, std::uint64_t row,
                                            std::uint64_t stride, std::uint64_t column);

inline std::uint64_t flat_index(const char* where, std::uint64_t row, std::uint64_t stride,
                                std::uint64_t column, std::uint64_t length) {
    std::uint64_t base = 0;
    std::uint64_t index = 0;
    if (__builtin_mul_overflow(row, stride, &base) ||
        __builtin_add_overflow(base, column, &index)) [[unlikely]] {
        raise_flat_index_overflow(where, row, stride, column);
    }
    check_index(where, index, length);
    return index;
}

}  // namespace velmora
