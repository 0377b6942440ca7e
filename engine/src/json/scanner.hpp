// Scanner: the token level of the JSON reader. It walks a UTF-8 buffer in
// place, reads strings, numbers and literals, skips whole values without
// recursion, and records the first error with the offset it was found at.
//
// Two positions are used for errors: "here" (where the cursor stands, after
// whatever was consumed) and "past the next byte" (just past the character
// the cursor looks at, or the end of the text when there is none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/read_error.hpp"

namespace velmora::json {

struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0.0;
};

class Scanner {
public:
    explicit Scanner(std::string_view text)
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return cur_ == end_; }
    // Precondition: !at_end().
    char peek() const { return *cur_; }
    void advance() { ++cur_; }
    std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

    void skip_blanks() {
        while (cur_ != end_ && is_blank(*cur_)) ++cur_;
    }

    // Record an error and return false, so callers can `return fail...`.
    bool fail_here(std::string text) { return fail_at(std::move(text), offset()); }
    bool fail_past_next(std::string text) {
        return fail_at(std::move(text), offset() + (cur_ != end_ ? 1 : 0));
    }
    bool fail_at(std::string text, std::size_t offset) {
        error_.text = std::move(text);
        error_.offset = offset;
        return false;
    }
    const ReadError& error() const { return error_; }

    // After the first letter of true/false/null: the remaining letters.
    bool expect_literal_rest(std::string_view rest);
    // Blanks, then the colon after an object key.
    bool expect_colon();

    // Strings: the cursor stands just past the opening quote and ends just
    // past the closing one. read_string decodes escapes; the result views the
    // input when there are none, else `scratch`.
    bool read_string(std::string& scratch, std::string_view& out);
    // Full checks (escapes, surrogate pairs) without keeping the text.
    bool validate_string();
    // Syntax only: escapes must be well-formed, surrogates are not paired.
    bool skip_string();

    // Numbers: the cursor stands on '-' or a digit.
    bool read_number(Number& out);
    // Any number as the nearest double (integers included).
    bool read_double(double& out);
    bool skip_number();

    // Checks one whole value for syntax and steps over it, with no limit on
    // nesting and without converting numbers.
    bool skip_value();

    // Walks one whole value iteratively, handing events to `events`:
    //   bool open(Scanner&, char bracket)   before '[' or '{' is consumed
    //   void close()                        after the matching bracket
    //   bool number(Scanner&)               cursor on the number
    //   bool string(Scanner&)               cursor past the opening quote
    //   bool key(Scanner&)                  cursor past the key's opening quote
    //   void literal()                      after true, false or null
    template <class Events>
    bool walk_value(Events& events);

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    enum class StringMode { decode, validate, syntax_only };
    template <StringMode mode>
    bool scan_string(std::string* scratch, std::string_view* out);
    bool read_hex4(unsigned& value);
    // Grammar of a number; sets the flags describing its text.
    bool scan_number_text(const char*& start, bool& negative, bool& integral);
    bool convert_double(const char* start, double& out);

    const char* begin_;
    const char* cur_;
    const char* end_;
    ReadError error_;
    std::string frames_;  // open brackets of walk_value / skip_value
};

// Events for skip_value: nothing is kept.
struct SkipEvents {
    bool open(Scanner&, char) { return true; }
    void close() {}
    bool number(Scanner& s) { return s.skip_number(); }
    bool string(Scanner& s) { return s.skip_string(); }
    bool key(Scanner& s) { return s.skip_string(); }
    void literal() {}
};

template <class Events>
bool Scanner::walk_value(Events& events) {
    const std::size_t base = frames_.size();
    struct Restore {
        std::string& frames;
        std::size_t base;
        ~Restore() { frames.resize(base); }
    } restore{frames_, base};

    for (;;) {
        // A value is expected here.
        skip_blanks();
        if (at_end()) return fail_past_next("EOF while parsing a value");
        const char c = *cur_;
        bool opened = false;
        switch (c) {
            case 'n':
            case 't':
            case 'f':
                ++cur_;
                if (!expect_literal_rest(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
                events.literal();
                break;
            case '"':
                ++cur_;
                if (!events.string(*this)) return false;
                break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (!events.number(*this)) return false;
                break;
            case '[':
            case '{': {
                if (!events.open(*this, c)) return false;
                ++cur_;
                skip_blanks();
                if (at_end())
                    return fail_past_next(c == '[' ? "EOF while parsing a list"
                                                   : "EOF while parsing an object");
                const char d = *cur_;
                if (d == (c == '[' ? ']' : '}')) {
                    ++cur_;
                    events.close();
                    break;
                }
                if (c == '{') {
                    if (d != '"') return fail_past_next("key must be a string");
                    ++cur_;
                    if (!events.key(*this) || !expect_colon()) return false;
                }
                frames_.push_back(c);
                opened = true;
                break;
            }
            default:
                return fail_past_next("expected value");
        }
        if (opened) continue;

        // A value has ended: close brackets until one expects another value.
        for (;;) {
            if (frames_.size() == base) return true;
            const char frame = frames_.back();
            skip_blanks();
            if (at_end())
                return fail_past_next(frame == '[' ? "EOF while parsing a list"
                                                   : "EOF while parsing an object");
            const char d = *cur_;
            if (d == ',') {
                ++cur_;
                skip_blanks();
                if (at_end()) return fail_past_next("EOF while parsing a value");
                const char e = *cur_;
                if (e == (frame == '[' ? ']' : '}')) return fail_past_next("trailing comma");
                if (frame == '{') {
                    if (e != '"') return fail_past_next("key must be a string");
                    ++cur_;
                    if (!events.key(*this) || !expect_colon()) return false;
                }
                break;
            }
            if (d == (frame == '[' ? ']' : '}')) {
                ++cur_;
                frames_.pop_back();
                events.close();
                continue;
            }
            return fail_past_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
    }
}

inline bool Scanner::skip_value() {
    SkipEvents events;
    return walk_value(events);
}

}  // namespace velmora::json
