// The tokens of the JSON reader (literals, strings, numbers), the found-value
// description of an invalid-type error, and the ends of fixed-length arrays
// and of the text.
#include "read/cursor.hpp"

namespace velmora::json {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    const auto byte = [](std::uint32_t bits) { return static_cast<char>(bits); };
    if (cp < 0x80) {
        out.push_back(byte(cp));
    } else if (cp < 0x800) {
        out.push_back(byte(0xC0 | (cp >> 6)));
        out.push_back(byte(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(byte(0xE0 | (cp >> 12)));
        out.push_back(byte(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(byte(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(byte(0xF0 | (cp >> 18)));
        out.push_back(byte(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(byte(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(byte(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

FoundValue found_number(const Number& n) {
    FoundValue found;
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            found.kind = FoundValue::Kind::unsigned_integer;
            found.unsigned_value = n.unsigned_value;
            break;
        case Number::Kind::negative_integer:
            found.kind = FoundValue::Kind::negative_integer;
            found.negative_value = n.negative_value;
            break;
        case Number::Kind::floating:
            found.kind = FoundValue::Kind::floating_point;
            found.floating_value = n.floating_value;
            break;
    }
    return found;
}

bool Cursor::expect_literal_rest(std::string_view rest) {
    for (const char expected : rest) {
        if (at_end()) return fail_here(ReadErrorReason::eof_while_parsing_value);
        if (*cur_++ != expected) return fail_here(ReadErrorReason::expected_ident);
    }
    return true;
}

// ---------------------------------------------------------------- strings

bool Cursor::read_hex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail_here(ReadErrorReason::eof_while_parsing_string);
        const int h = hex_value(*cur_++);
        if (h < 0) return fail_here(ReadErrorReason::invalid_escape);
        value = value * 16 + static_cast<unsigned>(h);
    }
    return true;
}

template <Cursor::StringMode mode>
bool Cursor::scan_string(std::string* scratch, std::string_view* out) {
    const char* run = cur_;
    bool copied = false;
    for (;;) {
        // Plain bytes are the common case: step over them in one loop.
        while (cur_ != end_) {
            const unsigned char c = static_cast<unsigned char>(*cur_);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++cur_;
        }
        if (at_end()) return fail_here(ReadErrorReason::eof_while_parsing_string);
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
            return fail_here(ReadErrorReason::control_character_in_string);
        }
        if constexpr (mode == StringMode::decode) {
            if (!copied) {
                scratch->clear();
                copied = true;
            }
            scratch->append(run, cur_);
        }
        ++cur_;  // the backslash
        if (at_end()) return fail_here(ReadErrorReason::eof_while_parsing_string);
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
            default: return fail_here(ReadErrorReason::invalid_escape);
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
                return fail_here(ReadErrorReason::lone_leading_surrogate);
            }
            if (first >= 0xD800 && first <= 0xDBFF) {
                if (at_end()) return fail_here(ReadErrorReason::eof_while_parsing_string);
                if (*cur_++ != '\\') return fail_here(ReadErrorReason::unexpected_end_of_hex_escape);
                if (at_end()) return fail_here(ReadErrorReason::eof_while_parsing_string);
                if (*cur_++ != 'u') return fail_here(ReadErrorReason::unexpected_end_of_hex_escape);
                unsigned second;
                if (!read_hex4(second)) return false;
                if (second < 0xDC00 || second > 0xDFFF) {
                    return fail_here(ReadErrorReason::lone_leading_surrogate);
                }
                cp = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
            }
        }
        if constexpr (mode == StringMode::decode) append_utf8(*scratch, cp);
        run = cur_;
    }
}

bool Cursor::read_string(std::string& scratch, std::string_view& out) {
    return scan_string<StringMode::decode>(&scratch, &out);
}

bool Cursor::validate_string() { return scan_string<StringMode::validate>(nullptr, nullptr); }

bool Cursor::skip_string() { return scan_string<StringMode::syntax_only>(nullptr, nullptr); }

// ---------------------------------------------------------------- numbers

bool Cursor::fail_number() {
    const InvalidNumber invalid = explain_invalid_number(cur_, end_);
    cur_ = invalid.at;
    return fail_here(invalid.reason);
}

bool Cursor::read_number(Number& out) {
    const char* const end = parse_number(cur_, end_, out);
    if (end == nullptr) return fail_number();
    cur_ = end;
    if (out.kind == Number::Kind::floating && std::isinf(out.floating_value)) {
        return fail_here(ReadErrorReason::number_out_of_range);
    }
    return true;
}

bool Cursor::skip_number() {
    const char* const end = json::skip_number(cur_, end_);
    if (end == nullptr) return fail_number();
    cur_ = end;
    return true;
}

// ---------------------------------------------------------------- values

bool Cursor::read_found_value(std::string& scratch, FoundValue& found) {
    if (!at_value()) return false;
    using Kind = FoundValue::Kind;
    const char c = *cur_;
    switch (c) {
        case 'n':
            ++cur_;
            found.kind = Kind::null;
            return expect_literal_rest("ull");
        case 't':
            ++cur_;
            found.kind = Kind::boolean_true;
            return expect_literal_rest("rue");
        case 'f':
            ++cur_;
            found.kind = Kind::boolean_false;
            return expect_literal_rest("alse");
        case '"': {
            ++cur_;
            std::string_view text;
            if (!read_string(scratch, text)) return false;
            found.kind = Kind::string;
            found.text.assign(text);
            return true;
        }
        case '[': found.kind = Kind::sequence; return true;
        case '{': found.kind = Kind::map; return true;
        default: break;
    }
    if (!starts_number(c)) return fail_past_next(ReadErrorReason::expected_value);
    Number number;
    if (!read_number(number)) return false;
    found = found_number(number);
    return true;
}

// ---------------------------------------------------------------- ends

bool Cursor::end_of_fixed_array() {
    skip_blanks();
    if (at_end()) return fail_past_next(ReadErrorReason::eof_while_parsing_list);
    if (*cur_ == ']') {
        ++cur_;
        return true;
    }
    if (*cur_ == ',') {
        ++cur_;
        skip_blanks();
        if (!at_end() && *cur_ == ']') return fail_past_next(ReadErrorReason::trailing_comma);
    }
    return fail_past_next(ReadErrorReason::trailing_characters);
}

bool Cursor::end_of_text() {
    skip_blanks();
    if (!at_end()) return fail_past_next(ReadErrorReason::trailing_characters);
    return true;
}

void Cursor::step_over_object_close() {
    skip_blanks();
    if (!at_end() && *cur_ == '}') ++cur_;
}

void Cursor::step_over_array_close_or_comma() {
    skip_blanks();
    if (at_end()) return;
    if (*cur_ == ']') {
        ++cur_;
    } else if (*cur_ == ',') {
        ++cur_;
        skip_blanks();
    }
}

}  // namespace velmora::json
