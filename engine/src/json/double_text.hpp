// The text form of a finite double used everywhere the engine writes one:
// shortest round-trip digits, placed by the decimal exponent (plain with at
// least one fractional digit for exponents -5..15, scientific otherwise).
#pragma once

#include <string>

namespace velmora::json {

// The longest text write_double_text produces.
inline constexpr int max_double_text = 32;

// Writes the text of finite x at `out` (room for max_double_text chars) and
// returns the end.
char* write_double_text(char* out, double x);

// Precondition: x is finite.
inline void append_double_text(std::string& out, double x) {
    char buf[max_double_text];
    out.append(buf, write_double_text(buf, x));
}

}  // namespace velmora::json
