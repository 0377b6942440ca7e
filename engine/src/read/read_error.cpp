// The messages of reading errors: each reason's text, the found value's
// rendering, and the line and column of the reader's position.
#include "read/read_error.hpp"

#include <algorithm>

#include "write/double_text.hpp"

namespace velmora::json {

namespace {

std::string_view syntax_text(ReadErrorReason reason) {
    switch (reason) {
        case ReadErrorReason::eof_while_parsing_value: return "EOF while parsing a value";
        case ReadErrorReason::eof_while_parsing_list: return "EOF while parsing a list";
        case ReadErrorReason::eof_while_parsing_object: return "EOF while parsing an object";
        case ReadErrorReason::eof_while_parsing_string: return "EOF while parsing a string";
        case ReadErrorReason::expected_colon: return "expected `:`";
        case ReadErrorReason::expected_comma_or_bracket: return "expected `,` or `]`";
        case ReadErrorReason::expected_comma_or_brace: return "expected `,` or `}`";
        case ReadErrorReason::key_must_be_a_string: return "key must be a string";
        case ReadErrorReason::trailing_comma: return "trailing comma";
        case ReadErrorReason::trailing_characters: return "trailing characters";
        case ReadErrorReason::expected_ident: return "expected ident";
        case ReadErrorReason::expected_value: return "expected value";
        case ReadErrorReason::invalid_number: return "invalid number";
        case ReadErrorReason::number_out_of_range: return "number out of range";
        case ReadErrorReason::invalid_escape: return "invalid escape";
        case ReadErrorReason::control_character_in_string:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case ReadErrorReason::lone_leading_surrogate: return "lone leading surrogate in hex escape";
        case ReadErrorReason::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
        case ReadErrorReason::recursion_limit_exceeded: return "recursion limit exceeded";
        case ReadErrorReason::no_flat_or_nested_variant:
            return "data did not match any variant of untagged enum FlatOrNested";
        case ReadErrorReason::invalid_type:
        case ReadErrorReason::invalid_value:
        case ReadErrorReason::missing_field:
        case ReadErrorReason::duplicate_field:
        case ReadErrorReason::invalid_length:
            break;
    }
    return {};
}

// Quotes and backslashes escaped with a backslash, the common controls by
// their letters, other controls and DEL as \u{hex}.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out.append("\\u{");
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void append_found(std::string& out, const FoundValue& found) {
    switch (found.kind) {
        case FoundValue::Kind::null: out += "null"; return;
        case FoundValue::Kind::boolean_true: out += "boolean `true`"; return;
        case FoundValue::Kind::boolean_false: out += "boolean `false`"; return;
        case FoundValue::Kind::unsigned_integer:
            out += "integer `" + std::to_string(found.unsigned_value) + "`";
            return;
        case FoundValue::Kind::negative_integer:
            out += "integer `" + std::to_string(found.negative_value) + "`";
            return;
        case FoundValue::Kind::floating_point:
            out += "floating point `";
            append_double_text(out, found.floating_value);
            out += "`";
            return;
        case FoundValue::Kind::string:
            out += "string ";
            append_quoted(out, found.text);
            return;
        case FoundValue::Kind::sequence: out += "sequence"; return;
        case FoundValue::Kind::map: out += "map"; return;
    }
}

}  // namespace

std::string read_error_text(const ReadError& error) {
    std::string text;
    switch (error.reason) {
        case ReadErrorReason::invalid_type:
        case ReadErrorReason::invalid_value:
            text = error.reason == ReadErrorReason::invalid_type ? "invalid type: "
                                                                 : "invalid value: ";
            append_found(text, error.found);
            text += ", expected ";
            text += error.wanted;
            break;
        case ReadErrorReason::missing_field:
        case ReadErrorReason::duplicate_field:
            text = error.reason == ReadErrorReason::missing_field ? "missing field `"
                                                                  : "duplicate field `";
            text += error.key;
            text += "`";
            break;
        case ReadErrorReason::invalid_length:
            text = "invalid length " + std::to_string(error.length) + ", expected ";
            text += error.wanted;
            text += " with " + std::to_string(error.expected_length) + " elements";
            break;
        default:
            text = syntax_text(error.reason);
            break;
    }
    return text;
}

std::string format_read_error(const ReadError& error, std::string_view input) {
    const std::size_t offset = std::min(error.offset, input.size());
    const std::string_view before = input.substr(0, offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_feed = before.rfind('\n');
    const std::size_t column =
        last_feed == std::string_view::npos ? offset : offset - last_feed - 1;
    std::string message = read_error_text(error);
    message += " at line ";
    message += std::to_string(line);
    message += " column ";
    message += std::to_string(column);
    return message;
}

}  // namespace velmora::json
