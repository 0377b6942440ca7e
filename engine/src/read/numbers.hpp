// JSON numbers, checked and converted in one pass over their text.
//
// fast_float's scan of the digits serves as the grammar check: the JSON rules
// it does not make itself (digits before and after a point and after an
// exponent mark, no leading zero) are read off its result, and its own
// conversion then gives the correctly rounded double. Short literals such as
// `0.0`, `1` or `0.5`, half the numbers of a triangular factor, are looked up
// instead. A text that is not a JSON number is scanned a second time, on
// that rare path only, to say why and where.
#pragma once

#include <array>
#include <cstdint>

#include "read/read_error.hpp"

namespace velmora::json {

struct Number {
    enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0.0;
};

// All of these read the number that starts at `p` (p < end, *p is '-' or a
// digit) and return the end of its text, or nullptr when the text there is
// no JSON number.

// Any number as the nearest double; ±infinity when its magnitude is beyond
// the double range, a zero of its sign when it is too small.
inline const char* parse_double(const char* p, const char* end, double& out);

// An integer without fraction or exponent, within the 64-bit ranges and not
// -0, as an integer; anything else as the nearest double.
const char* parse_number(const char* p, const char* end, Number& out);

// Grammar only: nothing is converted.
const char* skip_number(const char* p, const char* end);

// For a text at which the functions above return nullptr: the error and the
// position the reader reports it at (just past the offending character; the
// end of the text when the text stops inside the number).
struct InvalidNumber {
    ReadErrorReason reason;
    const char* at;
};
InvalidNumber explain_invalid_number(const char* p, const char* end);

// ------------------------------------------------------------ definitions

// Every number the short-literal path does not take.
const char* parse_double_scanned(const char* p, const char* end, double& out);

namespace number_detail {

// d.t for the digits d and t: the quotient of two exact doubles, rounded
// once, which is also what the converter computes for such a text.
inline constexpr std::array<double, 100> tenths = [] {
    std::array<double, 100> table{};
    for (int k = 0; k < 100; ++k) table[static_cast<std::size_t>(k)] = k / 10.0;
    return table;
}();

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }
inline bool is_exponent_mark(char c) { return c == 'e' || c == 'E'; }

}  // namespace number_detail

inline const char* parse_double(const char* p, const char* end, double& out) {
    using namespace number_detail;
    const bool negative = *p == '-';
    const char* const q = p + (negative ? 1 : 0);
    // A digit, or a digit, a point and a digit, that nothing continues. Four
    // bytes of room keep every look within the text.
    if (end - q >= 4 && is_digit(q[0])) {
        const unsigned whole = static_cast<unsigned>(q[0] - '0');
        if (q[1] == '.') {
            if (is_digit(q[2]) && !is_digit(q[3]) && !is_exponent_mark(q[3])) {
                const double value = tenths[whole * 10 + static_cast<unsigned>(q[2] - '0')];
                out = negative ? -value : value;
                return q + 3;
            }
        } else if (!is_digit(q[1]) && !is_exponent_mark(q[1])) {
            const double value = static_cast<double>(whole);
            out = negative ? -value : value;
            return q + 1;
        }
    }
    return parse_double_scanned(p, end, out);
}

}  // namespace velmora::json
