// The placement of a double's shortest digits as its text, written once for
// every way of making the chars. A `Lanes` type holds sixteen digits in one
// register and gives windows of them as chars:
//   Lanes::sixteen_digits(high8, low8)  the digits of two values below 10^8;
//   Lanes::from(x, k)     the chars from digit k on (-8 <= k < 32), '0' for
//                         the places before the first and after the last;
//   Lanes::leading(x, s, top)  the 16 chars from digit s of the seventeen
//                         `top`, x (0 <= s <= 16);
//   Lanes::store(w, chars)  sixteen chars at w.
// The forms, positions and lengths are all here. Every store is a
// fixed-size block: each later one overwrites what an earlier one left past
// its own text, so no step but the end pointer depends on the number of
// digits, and which plain form a score takes costs no branch.
//
// Internal to the text writers. Everything has internal linkage on purpose:
// the file is compiled once per instruction set (text_kernel_ssse3.cpp is
// built for SSSE3), and no copy of anything may be shared between them.
// For the same reason it instantiates no template of the standard library.
#pragma once

#include <cstdint>
#include <cstring>

#include "write/json_writer.hpp"
#include "write/text_kernels.hpp"

namespace velmora::json {
namespace {

struct PowersOfTen {
    std::uint64_t values[18];
};
constexpr PowersOfTen make_powers_of_ten() {
    PowersOfTen powers{};
    std::uint64_t p = 1;
    for (std::uint64_t& value : powers.values) {
        value = p;
        p *= 10;
    }
    return powers;
}
constexpr PowersOfTen kPowersOfTen = make_powers_of_ten();

// Where a plain form puts a store it does not need: past the longest of
// those texts ("0." and 4 zeros before 17 digits).
constexpr std::uint8_t kPastPlainText = 24;

// The number of decimal digits of 1 <= value < 10^17.
inline int digit_count(std::uint64_t value) {
    const int bits = 64 - __builtin_clzll(value);
    const int guess = (bits * 1233) >> 12;  // floor(log10(2^bits)): the count or one less
    return guess + (value >= kPowersOfTen.values[guess] ? 1 : 0);
}

// The plain forms, by the decimal exponent e of the first digit (-5 ... 15),
// as the stores that make them: "0.000000" at 0, the sixteen digits (the
// last of seventeen with them) at all_digits_at, the first sixteen
// significant ones at lead_at, the point, and the digits after the e + 1
// first ones at tail_at; a store that a form does not need goes where later
// ones overwrite it or past its end. With n digits, the text is
// max(n + 1 + length_add, length_at_least) long.
//  - e >= 0: the digits, the point after e + 1 of them (after zeros that
//    complete an integral value), and at least one digit after it.
//  - e < 0: "0.", -e - 1 zeros and all digits.
struct PlainForm {
    std::uint8_t all_digits_at, lead_at, point_at, tail_at;
    std::int8_t length_add, length_at_least;
};
struct PlainForms {
    PlainForm forms[21];
};
constexpr PlainForms make_plain_forms() {
    PlainForms table{};
    for (int e = -5; e < 16; ++e) {
        PlainForm& form = table.forms[e + 5];
        if (e >= 0) {
            form = PlainForm{2, 0, static_cast<std::uint8_t>(e + 1), static_cast<std::uint8_t>(e + 2),
                             0, static_cast<std::int8_t>(e + 3)};
        } else {
            form = PlainForm{static_cast<std::uint8_t>(2 - e), static_cast<std::uint8_t>(1 - e), 1,
                             kPastPlainText, static_cast<std::int8_t>(-e), 0};
        }
    }
    return table;
}

constexpr PlainForms kPlainForms = make_plain_forms();

// The text of significand * 10^exponent (no trailing zeros; 0 for a zero),
// with a minus sign when `negative`, at w; returns the end. Writes at most
// max_double_text chars from w, of which the text is the first 24 at most.
template <class Lanes>
__attribute__((always_inline)) inline char* place_digits(char* w, std::uint64_t significand,
                                                         int exponent, bool negative) {
    *w = '-';  // kept only for a negative number: no branch on the sign
    w += negative ? 1 : 0;
    if (significand == 0) {
        std::memcpy(w, "0.0", 3);
        return w + 3;
    }
    // The 17 digits of the significand, leading zeros included: the first
    // one, and the sixteen others as chars in one register.
    const std::uint64_t upper = significand / 100000000;  // below 10^9
    const std::uint64_t low8 = significand - upper * 100000000;
    const std::uint64_t top = upper / 100000000;
    const std::uint64_t mid8 = upper - top * 100000000;
    const typename Lanes::Chars x = Lanes::sixteen_digits(mid8, low8);
    const int n = digit_count(significand);
    const int e = exponent + n - 1;  // decimal exponent of the first digit
    // The first sixteen significant digits, then zeros ('0').
    const typename Lanes::Chars lead = Lanes::leading(x, 17 - n, top);

    if (e >= -5 && e < 16) {
        // One sequence of stores for both plain forms, since which of them a
        // score takes is hard to foresee: where each store goes depends on e
        // alone, and comes from a table.
        const PlainForm& form = kPlainForms.forms[e + 5];
        // The last -exponent digits of the significand, then zeros: the
        // digits after the point when e >= 0.
        const typename Lanes::Chars tail = Lanes::from(x, 16 + exponent);
        std::memcpy(w, "0.000000", 8);
        Lanes::store(w + form.all_digits_at, Lanes::from(x, 0));
        Lanes::store(w + form.lead_at, lead);
        w[form.point_at] = '.';
        Lanes::store(w + form.tail_at, tail);
        const int length = n + 1 + form.length_add;
        return w + (length > form.length_at_least ? length : form.length_at_least);
    }
    Lanes::store(w, lead);
    w[1] = '.';
    Lanes::store(w + 2, Lanes::from(x, 17 - n));  // the digits after the first
    w += n > 1 ? n + 1 : 1;
    w[0] = 'e';
    w[1] = e < 0 ? '-' : '+';
    const auto magnitude = static_cast<std::uint32_t>(e < 0 ? -e : e);  // at most 324
    if (magnitude >= 100) {
        w[2] = static_cast<char>('0' + magnitude / 100);
        w[3] = static_cast<char>('0' + magnitude / 10 % 10);
        w[4] = static_cast<char>('0' + magnitude % 10);
        return w + 5;
    }
    if (magnitude >= 10) {
        w[2] = static_cast<char>('0' + magnitude / 10);
        w[3] = static_cast<char>('0' + magnitude % 10);
        return w + 4;
    }
    w[2] = static_cast<char>('0' + magnitude);
    return w + 3;
}

// For each of `count` members: the key text of its arm, then its score's
// text (null unless finite). The caller has checked every arm index.
template <class Lanes>
__attribute__((always_inline)) inline char* place_members(char* w, const IntegerKeyText* keys,
                                                          const std::uint32_t* arms,
                                                          const ShortestDigits* digits,
                                                          std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const IntegerKeyText& key = keys[arms[i]];
        std::memcpy(w, &key, sizeof key);
        w += key.size;
        const ShortestDigits& d = digits[i];
        if (d.finite) {
            w = place_digits<Lanes>(w, d.significand, d.exponent, d.negative);
        } else {
            std::memcpy(w, "null", 4);
            w += 4;
        }
    }
    return w;
}

}  // namespace
}  // namespace velmora::json
