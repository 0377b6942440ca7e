// Compact JSON output: integers, doubles (non-finite as null) and strings
// with the engine's escapes, appended to one growing buffer.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <string>
#include <string_view>

#include "json/double_text.hpp"

namespace velmora::json {

template <std::integral I>
void append_integer(std::string& out, I value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

inline void append_number_or_null(std::string& out, double x) {
    if (std::isfinite(x)) {
        append_double_text(out, x);
    } else {
        out.append("null");
    }
}

// Quotes and escapes: \" \\ \b \t \n \f \r, other controls as \u00xx;
// everything else (DEL and all non-ASCII) verbatim.
void append_string(std::string& out, std::string_view text);

}  // namespace velmora::json
