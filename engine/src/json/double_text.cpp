// Shortest digits come from std::to_chars; only their placement is ours.
#include "json/double_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora::json {

void append_double_text(std::string& out, double x) {
    if (x == 0.0) {
        out.append(std::signbit(x) ? "-0.0" : "0.0");
        return;
    }
    // Scientific form: [-]d[.ddd]e(+|-)dd, with the shortest round-trip digits.
    char sci[40];
    const std::to_chars_result r =
        std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char* p = sci;
    const char* const end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;
    int e = 0;
    while (p < end) e = e * 10 + (*p++ - '0');
    if (negative_exponent) e = -e;

    char buf[64];
    char* w = buf;
    if (e < -5 || e >= 16) {
        *w++ = digits[0];
        if (n > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, n - 1);
            w += n - 1;
        }
        *w++ = 'e';
        *w++ = e < 0 ? '-' : '+';
        w = std::to_chars(w, buf + sizeof buf, e < 0 ? -e : e).ptr;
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
    out.append(buf, w);
}

}  // namespace velmora::json
