// The reader's numbers against the standard library and the JSON grammar:
// one-pass conversion rounds as std::from_chars does, the short-literal path
// agrees with the converter, the grammar read off fast_float's scan is the
// JSON grammar, and a text that is no number is explained where it breaks.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "read/numbers.hpp"
#include "test_support.hpp"

namespace {

using velmora::json::Number;
using velmora::json::ReadErrorReason;

// The double std::from_chars gives for a number text, with the engine's
// rule beyond the range: ±infinity when too large, a zero of the sign when
// too small.
double standard_double(const std::string& text) {
    double value = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec == std::errc()) return value;
    const double nearest = std::strtod(text.c_str(), nullptr);
    if (std::isinf(nearest)) return nearest;
    return text[0] == '-' ? -0.0 : 0.0;
}

std::string random_number(std::mt19937_64& random) {
    std::uniform_int_distribution<int> digit(0, 9), length(1, 40), exponent(-340, 320);
    std::string text = random() % 2 ? "-" : "";
    switch (random() % 4) {
        case 0:  // short literals and their neighbours
            text.push_back(static_cast<char>('0' + digit(random)));
            if (random() % 2) {
                text.push_back('.');
                for (int k = static_cast<int>(random() % 3); k >= 0; --k) {
                    text.push_back(static_cast<char>('0' + digit(random)));
                }
            }
            break;
        default: {
            text.push_back(static_cast<char>('1' + digit(random) % 9));
            const int n = length(random);
            for (int k = 1; k < n; ++k) {
                if (k == n / 2 && random() % 2) text.push_back('.');
                text.push_back(static_cast<char>('0' + digit(random)));
            }
            if (text.back() == '.') text.push_back('5');
            break;
        }
    }
    if (random() % 3 == 0) text += (random() % 2 ? "e" : "E") + std::to_string(exponent(random));
    return text;
}

}  // namespace

TEST_CASE(reader_numbers_round_like_the_standard_library) {
    std::mt19937_64 random(777);
    static constexpr std::string_view followers[] = {",", "]", "}", " ", "\n", ""};
    for (int i = 0; i < 300000; ++i) {
        const std::string number = random_number(random);
        const std::string text = number + std::string(followers[i % 6]);
        const char* const end = text.data() + text.size();
        double ours = 1.5;
        const char* stop = velmora::json::parse_double(text.data(), end, ours);
        CHECK(stop == text.data() + number.size());
        CHECK_BITS(ours, standard_double(number));
        Number n;
        stop = velmora::json::parse_number(text.data(), end, n);
        CHECK(stop == text.data() + number.size());
        if (n.kind == Number::Kind::floating) CHECK_BITS(n.floating_value, standard_double(number));
    }
}

TEST_CASE(short_literals_read_as_the_converter_reads_them) {
    for (const char* sign : {"", "-"}) {
        for (int whole = 0; whole <= 9; ++whole) {
            for (int tenth = -1; tenth <= 9; ++tenth) {
                std::string number = sign + std::to_string(whole);
                if (tenth >= 0) number += "." + std::to_string(tenth);
                for (const char* after : {",", "]", " ", "}x", ",0,", ""}) {
                    const std::string text = number + after;
                    double ours = 7.0;
                    const char* stop = velmora::json::parse_double(
                        text.data(), text.data() + text.size(), ours);
                    CHECK(stop == text.data() + number.size());
                    CHECK_BITS(ours, standard_double(number));
                }
            }
        }
    }
}

// Every short text over the characters of numbers: the converting readers
// accept exactly what the plain grammar accepts, and stop where it stops.
TEST_CASE(converting_readers_keep_to_the_json_grammar) {
    static constexpr char alphabet[] = "0123456789-+.eEx,";
    std::mt19937_64 random(4242);
    for (int i = 0; i < 400000; ++i) {
        std::string text(1, random() % 4 == 0 ? '-' : static_cast<char>('0' + random() % 10));
        const std::size_t length = random() % 8;
        for (std::size_t k = 0; k < length; ++k) text.push_back(alphabet[random() % 17]);
        const char* const end = text.data() + text.size();
        const char* grammar = velmora::json::skip_number(text.data(), end);
        double value;
        Number n;
        const char* as_double = velmora::json::parse_double(text.data(), end, value);
        const char* as_number = velmora::json::parse_number(text.data(), end, n);
        if (grammar != as_double || grammar != as_number) {
            velmora_test::record_failure(__FILE__, __LINE__, "readers disagree on `" + text + "`");
        }
        if (grammar != nullptr) {
            CHECK_BITS(value, standard_double(std::string(std::string_view(text).substr(0, static_cast<std::size_t>(grammar - text.data())))));
        }
    }
}

TEST_CASE(integers_keep_their_kind_within_the_64_bit_ranges) {
    using Kind = Number::Kind;
    struct Case {
        const char* text;
        Kind kind;
        double floating;
    };
    const Case cases[] = {
        {"0", Kind::unsigned_integer, 0},
        {"18446744073709551615", Kind::unsigned_integer, 0},
        {"-1", Kind::negative_integer, 0},
        {"-9223372036854775808", Kind::negative_integer, 0},
        {"-0", Kind::floating, -0.0},
        {"18446744073709551616", Kind::floating, 18446744073709551616.0},
        {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
        {"1.0", Kind::floating, 1.0},
        {"1e3", Kind::floating, 1000.0},
        {"123456789012345678901234567890", Kind::floating, 123456789012345678901234567890.0},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.text) + ",";
        Number n;
        const char* stop = velmora::json::parse_number(text.data(), text.data() + text.size(), n);
        CHECK(stop == text.data() + text.size() - 1);
        CHECK(n.kind == c.kind);
        if (c.kind == Kind::floating) CHECK_BITS(n.floating_value, c.floating);
    }
    Number n;
    const std::string max = "18446744073709551615";
    (void)velmora::json::parse_number(max.data(), max.data() + max.size(), n);
    CHECK_EQ(n.unsigned_value, UINT64_MAX);
    const std::string min = "-9223372036854775808";
    (void)velmora::json::parse_number(min.data(), min.data() + min.size(), n);
    CHECK_EQ(n.negative_value, INT64_MIN);
}

TEST_CASE(a_text_that_is_no_number_is_explained_where_it_breaks) {
    struct Case {
        const char* text;
        ReadErrorReason reason;
        std::size_t at;
    };
    constexpr auto eof = ReadErrorReason::eof_while_parsing_value;
    constexpr auto invalid = ReadErrorReason::invalid_number;
    const Case cases[] = {
        // Cut off inside the number: the end of the text.
        {"-", eof, 1},  {"1.", eof, 2},  {"1e", eof, 2},  {"1E+", eof, 3}, {"-0.", eof, 3},
        // Something follows: just past the offending character.
        {"-}", invalid, 2},   {"-a", invalid, 2},   {"01", invalid, 2},  {"-05", invalid, 3},
        {"1.}", invalid, 3},  {"1.e3", invalid, 3}, {"1e}", invalid, 3}, {"1e+}", invalid, 4},
        {"1.5e]", invalid, 5}, {"00", invalid, 2},  {"-.5", invalid, 2},
    };
    for (const Case& c : cases) {
        const std::string_view text = c.text;
        const char* const end = text.data() + text.size();
        double value;
        CHECK(velmora::json::parse_double(text.data(), end, value) == nullptr);
        const velmora::json::InvalidNumber why =
            velmora::json::explain_invalid_number(text.data(), end);
        CHECK(why.reason == c.reason);
        CHECK_EQ(static_cast<std::size_t>(why.at - text.data()), c.at);
    }
}
