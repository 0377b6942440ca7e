// The shortest digits (those that read back as the same double, the nearest
// to it when several are as short) come from the Dragonbox algorithm of the
// vendored excerpt of fmt; only their placement is ours. The C++ tests check them against std::to_chars.
#include "json/double_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dragonbox/dragonbox.h"

namespace velmora::json {

char* write_double_text(char* w, double x) {
    if (x == 0.0) {
        if (std::signbit(x)) *w++ = '-';
        std::memcpy(w, "0.0", 3);
        return w + 3;
    }
    const auto decimal = fmt::detail::dragonbox::to_decimal(x);
    std::uint64_t significand = decimal.significand;
    int exponent = decimal.exponent;
    while (significand % 10 == 0) {  // the algorithm drops trailing zeros; be sure
        significand /= 10;
        ++exponent;
    }
    char digits[24];
    const int n = static_cast<int>(
        std::to_chars(digits, digits + sizeof digits, significand).ptr - digits);
    const int e = exponent + n - 1;  // decimal exponent of the first digit

    if (std::signbit(x)) *w++ = '-';
    if (e < -5 || e >= 16) {
        *w++ = digits[0];
        if (n > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, n - 1);
            w += n - 1;
        }
        *w++ = 'e';
        *w++ = e < 0 ? '-' : '+';
        const int magnitude = e < 0 ? -e : e;
        if (magnitude >= 100) *w++ = static_cast<char>('0' + magnitude / 100);
        if (magnitude >= 10) *w++ = static_cast<char>('0' + magnitude / 10 % 10);
        *w++ = static_cast<char>('0' + magnitude % 10);
    } else if (e < 0) {
        *w++ = '0';
        *w++ = '.';
        for (int i = 0; i < -e - 1; ++i) *w++ = '0';
        std::memcpy(w, digits, n);
        w += n;
    } else if (n > e + 1) {
        std::memcpy(w, digits, e + 1);
        w += e + 1;
        *w++ = '.';
        std::memcpy(w, digits + e + 1, n - e - 1);
        w += n - e - 1;
    } else {
        std::memcpy(w, digits, n);
        w += n;
        for (int i = n; i < e + 1; ++i) *w++ = '0';
        *w++ = '.';
        *w++ = '0';
    }
    return w;
}

}  // namespace velmora::json
