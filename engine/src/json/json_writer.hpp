// Compact JSON output: integers, doubles (non-finite as null) and strings
// with the engine's escapes, appended to one growing buffer.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <string>
#include <string_view>

#include "json/double_text.hpp"

namespace velmora::json {

// The longest text of a 64-bit integer.
inline constexpr int max_integer_text = 20;

template <std::integral I>
char* write_integer(char* out, I value) {
    return std::to_chars(out, out + max_integer_text, value).ptr;
}

template <std::integral I>
void append_integer(std::string& out, I value) {
    char buf[max_integer_text];
    out.append(buf, write_integer(buf, value));
}

// At most max_double_text chars.
inline char* write_number_or_null(char* out, double x) {
    if (std::isfinite(x)) return write_double_text(out, x);
    std::memcpy(out, "null", 4);
    return out + 4;
}

inline void append_number_or_null(std::string& out, double x) {
    char buf[max_double_text];
    out.append(buf, write_number_or_null(buf, x));
}

// Quotes and escapes: \" \\ \b \t \n \f \r, other controls as \u00xx;
// everything else (DEL and all non-ASCII) verbatim.
void append_string(std::string& out, std::string_view text);

}  // namespace velmora::json
