// find_shortest_digits: Dragonbox's digits of a double, inlined into the
// loops that need many of them. Internal to the text writers.
#pragma once

#include <bit>
#include <cstdint>

#include "dragonbox/dragonbox.h"
#include "write/double_text.hpp"

namespace velmora::json {

inline ShortestDigits find_shortest_digits(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const bool negative = (bits >> 63) != 0;
    const std::uint64_t magnitude = bits << 1;  // exponent and fraction
    constexpr std::uint64_t infinity = std::uint64_t{0x7ff} << 53;
    if (magnitude - 1 >= infinity - 1) {  // a zero, an infinity or a NaN
        return ShortestDigits{0, 0, negative, magnitude == 0};
    }
    const auto decimal = fmt::detail::dragonbox::to_decimal(x);
    std::uint64_t significand = decimal.significand;
    int exponent = decimal.exponent;
    while (significand % 10 == 0) {  // the algorithm drops trailing zeros; be sure
        significand /= 10;
        ++exponent;
    }
    return ShortestDigits{significand, exponent, negative, true};
}

}  // namespace velmora::json
