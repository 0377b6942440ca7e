// Strings, numbers and literals of the JSON reader.
#include "json/scanner.hpp"

#include <cmath>
#include <limits>
#include <system_error>

#include "fast_float/fast_float.h"

namespace velmora::json {

bool Scanner::expect_literal_rest(std::string_view rest) {
    for (const char expected : rest) {
        if (at_end()) return fail_here("EOF while parsing a value");
        const char c = *cur_++;
        if (c != expected) return fail_here("expected ident");
    }
    return true;
}

bool Scanner::expect_colon() {
    skip_blanks();
    if (at_end()) return fail_past_next("EOF while parsing an object");
    if (*cur_ != ':') return fail_past_next("expected `:`");
    ++cur_;
    return true;
}

// ---------------------------------------------------------------- strings

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool Scanner::read_hex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail_here("EOF while parsing a string");
        const int h = hex_value(*cur_++);
        if (h < 0) return fail_here("invalid escape");
        value = value * 16 + static_cast<unsigned>(h);
    }
    return true;
}

template <Scanner::StringMode mode>
bool Scanner::scan_string(std::string* scratch, std::string_view* out) {
    const char* run = cur_;
    bool copied = false;
    for (;;) {
        // Plain bytes are the common case: step over them in one loop.
        while (cur_ != end_) {
            const unsigned char c = static_cast<unsigned char>(*cur_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++cur_;
        }
        if (at_end()) return fail_here("EOF while parsing a string");
        const char c = *cur_;
        if (c == '"') {
            if constexpr (mode == StringMode::decode) {
                if (copied) {
                    scratch->append(run, cur_);
                    *out = *scratch;
                } else {
                    *out = std::string_view(run, static_cast<std::size_t>(cur_ - run));
                }
            }
            ++cur_;
            return true;
        }
        if (c != '\\') {
            ++cur_;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if constexpr (mode == StringMode::decode) {
            if (!copied) {
                scratch->clear();
                copied = true;
            }
            scratch->append(run, cur_);
        }
        ++cur_;  // the backslash
        if (at_end()) return fail_here("EOF while parsing a string");
        const char e = *cur_++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail_here("invalid escape");
        }
        if (e != 'u') {
            if constexpr (mode == StringMode::decode) scratch->push_back(plain);
            run = cur_;
            continue;
        }
        unsigned first;
        if (!read_hex4(first)) return false;
        std::uint32_t cp = first;
        if constexpr (mode != StringMode::syntax_only) {
            if (first >= 0xDC00 && first <= 0xDFFF) {
                return fail_here("lone leading surrogate in hex escape");
            }
            if (first >= 0xD800 && first <= 0xDBFF) {
                if (at_end()) return fail_here("EOF while parsing a string");
                if (*cur_++ != '\\') return fail_here("unexpected end of hex escape");
                if (at_end()) return fail_here("EOF while parsing a string");
                if (*cur_++ != 'u') return fail_here("unexpected end of hex escape");
                unsigned second;
                if (!read_hex4(second)) return false;
                if (second < 0xDC00 || second > 0xDFFF) {
                    return fail_here("lone leading surrogate in hex escape");
                }
                cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
            }
        }
        if constexpr (mode == StringMode::decode) append_utf8(*scratch, cp);
        run = cur_;
    }
}

bool Scanner::read_string(std::string& scratch, std::string_view& out) {
    return scan_string<StringMode::decode>(&scratch, &out);
}

bool Scanner::validate_string() { return scan_string<StringMode::validate>(nullptr, nullptr); }

bool Scanner::skip_string() { return scan_string<StringMode::syntax_only>(nullptr, nullptr); }

// ---------------------------------------------------------------- numbers

bool Scanner::scan_number_text(const char*& start, bool& negative, bool& integral) {
    // Local pointers: the compiler cannot keep members in registers across
    // byte reads, which may alias them.
    const char* p = cur_;
    const char* const end = end_;
    start = p;
    negative = false;
    integral = true;
    const auto digit_at = [&](const char* q) { return q != end && is_digit(*q); };
    const auto fail = [&](const char* at) {
        cur_ = at;
        return fail_past_next("invalid number");
    };
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (p == end) {
        cur_ = p;
        return fail_here("invalid number");
    }
    if (*p == '0') {
        ++p;
        if (digit_at(p)) return fail(p);
    } else if (is_digit(*p)) {
        ++p;
        while (digit_at(p)) ++p;
    } else {
        return fail(p);
    }
    if (p != end && *p == '.') {
        integral = false;
        ++p;
        if (!digit_at(p)) return fail(p);
        ++p;
        while (digit_at(p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (!digit_at(p)) return fail(p);
        ++p;
        while (digit_at(p)) ++p;
    }
    cur_ = p;
    return true;
}

bool Scanner::convert_double(const char* start, double& out) {
    // The text is already a valid JSON number, so it is in the grammar the
    // converter reads; the result is correctly rounded.
    const fast_float::from_chars_result r = fast_float::from_chars(start, cur_, out);
    if (r.ptr != cur_ || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
        return fail_here("invalid number");
    }
    // Too large for a double; too small simply rounds to a zero.
    if (std::isinf(out)) return fail_here("number out of range");
    return true;
}

bool Scanner::read_number(Number& out) {
    const char* start;
    bool negative, integral;
    if (!scan_number_text(start, negative, integral)) return false;
    if (integral) {
        const char* p = start + (negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (; p != cur_; ++p) {
            const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (!overflow) {
            if (!negative) {
                out.kind = Number::Kind::unsigned_integer;
                out.unsigned_value = magnitude;
                return true;
            }
            // -0 is read as floating point, as is anything below -2^63.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                out.kind = Number::Kind::negative_integer;
                out.negative_value = static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
        }
    }
    out.kind = Number::Kind::floating;
    return convert_double(start, out.floating_value);
}

bool Scanner::read_double(double& out) {
    const char* start;
    bool negative, integral;
    if (!scan_number_text(start, negative, integral)) return false;
    return convert_double(start, out);
}

bool Scanner::skip_number() {
    const char* start;
    bool negative, integral;
    return scan_number_text(start, negative, integral);
}

}  // namespace velmora::json
