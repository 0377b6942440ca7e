// Number texts: fast_float's scan and conversion with the JSON rules on top,
// the integer path, the grammar-only skip and the explanation of a text that
// is not a number.
#include "read/numbers.hpp"

#include <limits>

#include "fast_float/fast_float.h"

namespace velmora::json {

namespace {

using number_detail::is_digit;
using number_detail::is_exponent_mark;

// What the JSON grammar asks beyond fast_float's own scan, which also takes
// "-.5", "01", "1." and "1.e5", and steps back over an exponent mark that no
// digit follows ("1e" is read as "1" followed by "e").
bool is_json_number(const fast_float::parsed_number_string& scan, const char* end) {
    if (!scan.valid) return false;
    const std::size_t integer_digits = scan.integer.len();
    if (integer_digits == 0) return false;
    if (integer_digits > 1 && scan.integer.ptr[0] == '0') return false;
    const char* digits_end = scan.integer.ptr + integer_digits;
    if (scan.fraction.ptr != nullptr) {  // there was a point
        if (scan.fraction.len() == 0) return false;
        digits_end = scan.fraction.ptr + scan.fraction.len();
    }
    const char* const last = scan.lastmatch;
    return !(last == digits_end && last != end && is_exponent_mark(*last));
}

// fast_float's from_chars_advanced from the point where its scan succeeded,
// step for step, so the result is bit for bit the library's.
double convert(fast_float::parsed_number_string& scan) {
    using format = fast_float::binary_format<double>;
    double value = 0.0;
    if (format::min_exponent_fast_path() <= scan.exponent &&
        scan.exponent <= format::max_exponent_fast_path() && !scan.too_many_digits) {
        if (fast_float::detail::rounds_to_nearest()) {
            if (scan.mantissa <= format::max_mantissa_fast_path()) {
                value = static_cast<double>(scan.mantissa);
                if (scan.exponent < 0) {
                    value = value / format::exact_power_of_ten(-scan.exponent);
                } else {
                    value = value * format::exact_power_of_ten(scan.exponent);
                }
                return scan.negative ? -value : value;
            }
        } else if (scan.exponent >= 0 &&
                   scan.mantissa <= format::max_mantissa_fast_path(scan.exponent)) {
#if defined(__clang__)
            // Clang may turn 0 into -0.0 when rounding downwards.
            if (scan.mantissa == 0) return 0.0;
#endif
            value = static_cast<double>(scan.mantissa) * format::exact_power_of_ten(scan.exponent);
            return scan.negative ? -value : value;
        }
    }
    fast_float::adjusted_mantissa am = fast_float::compute_float<format>(scan.exponent, scan.mantissa);
    if (scan.too_many_digits && am.power2 >= 0) {
        if (am != fast_float::compute_float<format>(scan.exponent, scan.mantissa + 1)) {
            am = fast_float::compute_error<format>(scan.exponent, scan.mantissa);
        }
    }
    if (am.power2 < 0) am = fast_float::digit_comp<double>(scan, am);
    fast_float::to_float(scan.negative, am, value);
    return value;
}

// The JSON grammar of a number, step by step: the end of the number, or
// where and why it stops being one.
struct GrammarScan {
    const char* end = nullptr;  // set when the text is a number
    InvalidNumber invalid{ReadErrorReason::invalid_number, nullptr};
};

GrammarScan scan_grammar(const char* p, const char* const end) {
    GrammarScan result;
    // A text cut off inside a number ends where a value was still expected.
    const auto stop = [&](const char* at) {
        result.invalid = at == end
                             ? InvalidNumber{ReadErrorReason::eof_while_parsing_value, end}
                             : InvalidNumber{ReadErrorReason::invalid_number, at + 1};
        return result;
    };
    const auto digit_at = [&](const char* q) { return q != end && is_digit(*q); };
    if (*p == '-') ++p;
    if (p == end || !is_digit(*p)) return stop(p);
    if (*p == '0') {
        ++p;
        if (digit_at(p)) return stop(p);
    } else {
        while (digit_at(p)) ++p;
    }
    if (p != end && *p == '.') {
        ++p;
        if (!digit_at(p)) return stop(p);
        while (digit_at(p)) ++p;
    }
    if (p != end && is_exponent_mark(*p)) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (!digit_at(p)) return stop(p);
        while (digit_at(p)) ++p;
    }
    result.end = p;
    return result;
}

}  // namespace

const char* parse_double_scanned(const char* p, const char* end, double& out) {
    fast_float::parsed_number_string scan =
        fast_float::parse_number_string(p, end, fast_float::parse_options{});
    if (!is_json_number(scan, end)) return nullptr;
    out = convert(scan);
    return scan.lastmatch;
}

const char* parse_number(const char* p, const char* end, Number& out) {
    const bool negative = *p == '-';
    const char* q = p + (negative ? 1 : 0);
    if (q != end && is_digit(*q)) {
        const char* const digits = q;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (; q != end && is_digit(*q); ++q) {
            const auto digit = static_cast<std::uint64_t>(*q - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            } else if (!overflow) {
                magnitude = magnitude * 10 + digit;
            }
        }
        const bool integral = q == end || (*q != '.' && !is_exponent_mark(*q));
        if (integral) {
            if (*digits == '0' && q - digits > 1) return nullptr;
            if (!overflow) {
                if (!negative) {
                    out.kind = Number::Kind::unsigned_integer;
                    out.unsigned_value = magnitude;
                    return q;
                }
                // -0 is read as floating point, as is anything below -2^63.
                if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                    out.kind = Number::Kind::negative_integer;
                    out.negative_value = static_cast<std::int64_t>(0 - magnitude);
                    return q;
                }
            }
        }
    }
    out.kind = Number::Kind::floating;
    return parse_double(p, end, out.floating_value);
}

const char* skip_number(const char* p, const char* end) { return scan_grammar(p, end).end; }

InvalidNumber explain_invalid_number(const char* p, const char* end) {
    return scan_grammar(p, end).invalid;
}

}  // namespace velmora::json
