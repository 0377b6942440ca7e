// Compact JSON output: integers, doubles (non-finite as null) and strings
// with the engine's escapes, appended to one growing buffer.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "write/double_text.hpp"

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

// The text ,"<id>": of one member of an object keyed by integers, made once
// and copied as one fixed-size block: `size` of its 32 bytes are the text.
struct IntegerKeyText {
    char bytes[31];
    std::uint8_t size;
};

inline IntegerKeyText integer_key_text(std::int64_t id) {
    IntegerKeyText key{};
    char* w = key.bytes;
    *w++ = ',';
    *w++ = '"';
    w = write_integer(w, id);
    *w++ = '"';
    *w++ = ':';
    key.size = static_cast<std::uint8_t>(w - key.bytes);
    return key;
}

// Room for max_double_text chars.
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
