// The shortest digits (those that read back as the same double, the nearest
// to it when several are as short) come from std::to_chars; only their
// placement is ours.
#include "json/double_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora::json {

char* write_double_text(char* w, double x) {
    if (x == 0.0) {
        if (std::signbit(x)) *w++ = '-';
        std::memcpy(w, "0.0", 3);
        return w + 3;
    }
    // Scientific form: [-]d[.ddd]e(+|-)dd with the shortest digits.
    char sci[max_double_text];
    const char* const sci_end =
        std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
    const char* p = sci[0] == '-' ? sci + 1 : sci;
    char digits[20];
    int n = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    const bool negative_exponent = p[1] == '-';
    int e = 0;
    for (p += 2; p < sci_end; ++p) e = e * 10 + (*p - '0');
    if (negative_exponent) e = -e;  // decimal exponent of the first digit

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
