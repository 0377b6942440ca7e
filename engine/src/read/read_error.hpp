// ReadError: the first failure met while reading JSON text. It holds why
// (one reason from a fixed list, with the value, key or count that reason
// names) and the byte offset at which the reader stood; format_read_error is
// the one place that turns it into the message a caller sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::json {

enum class ReadErrorReason : std::uint8_t {
    // Syntax.
    eof_while_parsing_value,
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    expected_colon,
    expected_comma_or_bracket,
    expected_comma_or_brace,
    key_must_be_a_string,
    trailing_comma,
    trailing_characters,
    expected_ident,
    expected_value,
    invalid_number,
    number_out_of_range,
    invalid_escape,
    control_character_in_string,
    lone_leading_surrogate,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
    // A well-formed value that the record does not accept.
    invalid_type,   // found, wanted
    invalid_value,  // found, wanted
    // Records.
    missing_field,    // key
    duplicate_field,  // key
    invalid_length,   // length, wanted (the record), expected_length
    no_flat_or_nested_variant,
};

// The JSON value an invalid_type or invalid_value error was given.
struct FoundValue {
    enum class Kind : std::uint8_t {
        null,
        boolean_true,
        boolean_false,
        unsigned_integer,
        negative_integer,
        floating_point,
        string,
        sequence,
        map,
    };
    Kind kind = Kind::null;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0.0;
    std::string text;  // a string's decoded text
};

struct ReadError {
    ReadErrorReason reason = ReadErrorReason::expected_value;
    std::size_t offset = 0;
    FoundValue found;
    // Static texts of the reader: the wanted type or record, a field's key.
    std::string_view wanted;
    std::string_view key;
    std::size_t length = 0;
    std::size_t expected_length = 0;
};

// "<reason text> at line <L> column <C>": L counts the line feeds before the
// offset, plus one; C counts the bytes from the start of that line.
std::string format_read_error(const ReadError& error, std::string_view input);

// The reason text alone, without the position.
std::string read_error_text(const ReadError& error);

}  // namespace velmora::json
