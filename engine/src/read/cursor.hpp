// Cursor: the JSON reader's position in a UTF-8 text, and the one owner of
// the JSON syntax: blanks, literals, strings, numbers, and the grammar of
// arrays and objects (separators, closing brackets, trailing commas and the
// texts of a text that ends too early). Readers of records and values step
// through containers with it; values that nothing keeps are walked over
// iteratively, to any depth.
//
// An error is recorded with the offset the reader stood at: "here" (past
// what was consumed) or "past the next byte" (just past the character the
// cursor looks at, or the end of the text when there is none).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "read/array_slots.hpp"
#include "read/numbers.hpp"
#include "read/read_error.hpp"

namespace velmora::json {

// A number as what an invalid-type or invalid-value error names.
FoundValue found_number(const Number& n);

class Cursor {
public:
    explicit Cursor(std::string_view text)
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return cur_ == end_; }
    // Precondition: !at_end().
    char peek() const { return *cur_; }
    void advance() { ++cur_; }
    std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }

    void skip_blanks() { cur_ = skip_blanks_at(cur_, end_); }

    // ------------------------------------------------------------ errors
    // Each records the error and returns false, so callers can `return` it.
    bool fail_here(ReadErrorReason reason) { return fail_at(reason, offset()); }
    bool fail_past_next(ReadErrorReason reason) {
        return fail_at(reason, offset() + (cur_ != end_ ? 1 : 0));
    }
    bool fail_at(ReadErrorReason reason, std::size_t at) {
        error_ = ReadError{};
        error_.reason = reason;
        error_.offset = at;
        return false;
    }
    // A value of the wrong type or range, reported here (past it).
    bool fail_value(ReadErrorReason reason, FoundValue found, std::string_view wanted) {
        fail_here(reason);
        error_.found = std::move(found);
        error_.wanted = wanted;
        return false;
    }
    ReadError& error() { return error_; }
    const ReadError& error() const { return error_; }

    // Blanks before a value; false at the end of the text, where a value was
    // still expected.
    bool at_value() {
        skip_blanks();
        return !at_end() || fail_here(ReadErrorReason::eof_while_parsing_value);
    }

    // ------------------------------------------------------------ tokens
    // After the first letter of true, false or null: the remaining letters.
    bool expect_literal_rest(std::string_view rest);

    // Strings: the cursor stands just past the opening quote and ends just
    // past the closing one. read_string decodes escapes; the result views the
    // input when there are none, else `scratch`.
    bool read_string(std::string& scratch, std::string_view& out);
    // Every check (escapes, surrogate pairs) without keeping the text.
    bool validate_string();
    // Syntax only: escapes must be well-formed, surrogates are not paired.
    bool skip_string();

    // Numbers: the cursor stands on '-' or a digit. read_double fails with
    // "number out of range" beyond the double range; skip_number checks the
    // grammar only.
    bool read_number(Number& out);
    bool read_double(double& out) {
        const char* const end = parse_double(cur_, end_, out);
        if (end == nullptr) return fail_number();
        cur_ = end;
        if (std::isinf(out)) return fail_here(ReadErrorReason::number_out_of_range);
        return true;
    }
    bool skip_number();

    static bool starts_number(char c) { return c == '-' || static_cast<unsigned char>(c - '0') <= 9; }

    // What an invalid-type error names about the value at the cursor (after
    // blanks): literals, strings and numbers are read whole (their own syntax
    // errors come first), arrays and objects only as far as their bracket,
    // which is not consumed, so such errors are placed at it.
    bool read_found_value(std::string& scratch, FoundValue& found);

    // ------------------------------------------------------------ containers
    // Each step starts where the previous one ended, after blanks.
    enum class Step : std::uint8_t { item, end, failed };

    // After '[': at the first element, or past ']' at the end.
    Step first_element() { return taken(first_element_at); }
    // After an element: past the comma at the next element, or past ']'.
    Step next_element() { return taken(next_element_at); }
    // After '{': past the opening quote of the first key, or past '}'.
    Step first_member() { return taken(first_member_at); }
    // After a member's value: past the opening quote of the next key, or
    // past '}'.
    Step next_member() { return taken(next_member_at); }
    // After a key: blanks and the colon.
    bool member_colon() {
        skip_blanks();
        if (at_end()) return fail_past_next(ReadErrorReason::eof_while_parsing_object);
        if (*cur_ != ':') return fail_past_next(ReadErrorReason::expected_colon);
        ++cur_;
        return true;
    }

    // After the last element an array of fixed length takes: its end, past
    // ']'; another element is "trailing characters".
    bool end_of_fixed_array();
    // After the document: blanks to the end of the text.
    bool end_of_text();

    // Record-level errors are placed past the blanks that follow and past the
    // record's closing bracket when that comes next (in the array form, past
    // a following comma and its blanks instead).
    void step_over_object_close();
    void step_over_array_close_or_comma();

    // ------------------------------------------------------------ whole values
    // Checks one whole value for syntax and steps over it, with no limit on
    // nesting and without converting numbers.
    bool skip_value();

    // Walks one whole value iteratively, handing events to `events`:
    //   bool open(Cursor&, char bracket)   before '[' or '{' is consumed
    //   void close()                       after its matching bracket
    //   bool number(Cursor&)               cursor on the number
    //   bool string(Cursor&)               cursor past the opening quote
    //   bool key(Cursor&)                  cursor past the key's opening quote
    //   void literal()                     after true, false or null
    // With `open_arrays` > 0 the walk starts at an element of that many
    // arrays already open (and already passed to `events`), and ends after
    // closing them.
    template <class Events>
    bool walk_value(Events& events, std::size_t open_arrays = 0);

    // The numbers of an array whose '[' was consumed, appended to `out` (any
    // container of doubles with push_back) up to and past its ']'. Stops at
    // an element that is no number, with the cursor on it (the array stays
    // open); number errors are recorded.
    enum class NumbersEnd : std::uint8_t { closed, other_element, failed };
    // At most how many numbers the array just opened (and its rows, with
    // `inner_depth` 1) can give read_number_elements: see count_array_slots.
    std::size_t number_slots(int inner_depth) const {
        return count_array_slots(cur_, end_, inner_depth);
    }
    template <class Out>
    NumbersEnd read_number_elements(Out& out);

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // The container grammar, on a pointer `p` that ends where the step
    // ends. On failure `p` stands on the offending byte (or at the end) and
    // `why` tells the reason, to be reported just past it.
    static const char* skip_blanks_at(const char* p, const char* end) {
        while (p != end && is_blank(*p)) ++p;
        return p;
    }
    static Step fail_step(ReadErrorReason reason, ReadErrorReason& why) {
        why = reason;
        return Step::failed;
    }
    // Past a comma: an element must follow, not the closer.
    static Step after_comma_at(const char*& p, const char* end, char closer,
                               ReadErrorReason& why) {
        p = skip_blanks_at(p, end);
        if (p == end) return fail_step(ReadErrorReason::eof_while_parsing_value, why);
        if (*p == closer) return fail_step(ReadErrorReason::trailing_comma, why);
        return Step::item;
    }
    static Step at_key(const char*& p, ReadErrorReason& why) {
        if (*p != '"') return fail_step(ReadErrorReason::key_must_be_a_string, why);
        ++p;
        return Step::item;
    }
    static Step first_element_at(const char*& p, const char* end, ReadErrorReason& why) {
        p = skip_blanks_at(p, end);
        if (p == end) return fail_step(ReadErrorReason::eof_while_parsing_list, why);
        if (*p != ']') return Step::item;
        ++p;
        return Step::end;
    }
    static Step next_element_at(const char*& p, const char* end, ReadErrorReason& why) {
        // Most elements end at their comma, with blanks after it if any.
        if (p != end && *p == ',') return after_comma_at(++p, end, ']', why);
        p = skip_blanks_at(p, end);
        if (p == end) return fail_step(ReadErrorReason::eof_while_parsing_list, why);
        if (*p == ',') return after_comma_at(++p, end, ']', why);
        if (*p != ']') return fail_step(ReadErrorReason::expected_comma_or_bracket, why);
        ++p;
        return Step::end;
    }
    static Step first_member_at(const char*& p, const char* end, ReadErrorReason& why) {
        p = skip_blanks_at(p, end);
        if (p == end) return fail_step(ReadErrorReason::eof_while_parsing_object, why);
        if (*p != '}') return at_key(p, why);
        ++p;
        return Step::end;
    }
    static Step next_member_at(const char*& p, const char* end, ReadErrorReason& why) {
        p = skip_blanks_at(p, end);
        if (p == end) return fail_step(ReadErrorReason::eof_while_parsing_object, why);
        if (*p == ',') {
            const Step step = after_comma_at(++p, end, '}', why);
            return step == Step::item ? at_key(p, why) : step;
        }
        if (*p != '}') return fail_step(ReadErrorReason::expected_comma_or_brace, why);
        ++p;
        return Step::end;
    }
    // A step on the cursor itself, its failure recorded.
    Step taken(Step (*step_at)(const char*&, const char*, ReadErrorReason&)) {
        ReadErrorReason why{};
        const Step step = step_at(cur_, end_, why);
        if (step == Step::failed) fail_past_next(why);
        return step;
    }

    // The number at the cursor is none: say why, where.
    bool fail_number();

    enum class StringMode { decode, validate, syntax_only };
    template <StringMode mode>
    bool scan_string(std::string* scratch, std::string_view* out);
    bool read_hex4(unsigned& value);

    // Open arrays (false) and objects (true) of walk_value, one bit each, so
    // that ten million open brackets take little more than a megabyte.
    class Frames {
    public:
        std::size_t size() const { return size_; }
        bool top() const { return (words_[(size_ - 1) / 64] >> ((size_ - 1) % 64)) & 1; }
        void push(bool object) {
            if (size_ % 64 == 0) {
                if (size_ / 64 == words_.size()) words_.push_back(0);
            }
            const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
            std::uint64_t& word = words_[size_ / 64];
            word = object ? (word | bit) : (word & ~bit);
            ++size_;
        }
        void pop() { --size_; }
        void resize_down(std::size_t size) { size_ = size; }

    private:
        std::vector<std::uint64_t> words_;
        std::size_t size_ = 0;
    };

    const char* begin_;
    const char* cur_;
    const char* end_;
    ReadError error_;
    Frames frames_;
};

// Events for skip_value: nothing is kept.
struct SkipEvents {
    bool open(Cursor&, char) { return true; }
    void close() {}
    bool number(Cursor& c) { return c.skip_number(); }
    bool string(Cursor& c) { return c.skip_string(); }
    bool key(Cursor& c) { return c.skip_string(); }
    void literal() {}
};

template <class Events>
bool Cursor::walk_value(Events& events, std::size_t open_arrays) {
    const std::size_t base = frames_.size();
    struct Restore {
        Frames& frames;
        std::size_t base;
        ~Restore() { frames.resize_down(base); }
    } restore{frames_, base};
    for (std::size_t k = 0; k < open_arrays; ++k) frames_.push(false);

    for (;;) {
        if (!at_value()) return false;
        const char c = *cur_;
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
            case '[':
            case '{': {
                if (!events.open(*this, c)) return false;
                ++cur_;
                const bool object = c == '{';
                const Step step = object ? first_member() : first_element();
                if (step == Step::failed) return false;
                if (step == Step::end) {
                    events.close();
                    break;
                }
                if (object && (!events.key(*this) || !member_colon())) return false;
                frames_.push(object);
                continue;
            }
            default:
                if (!starts_number(c)) return fail_past_next(ReadErrorReason::expected_value);
                if (!events.number(*this)) return false;
                break;
        }

        // A value has ended: close containers until one holds another value.
        for (;;) {
            if (frames_.size() == base) return true;
            const bool object = frames_.top();
            const Step step = object ? next_member() : next_element();
            if (step == Step::failed) return false;
            if (step == Step::item) {
                if (object && (!events.key(*this) || !member_colon())) return false;
                break;
            }
            frames_.pop();
            events.close();
        }
    }
}

inline bool Cursor::skip_value() {
    SkipEvents events;
    return walk_value(events);
}

template <class Out>
Cursor::NumbersEnd Cursor::read_number_elements(Out& out) {
    // The hottest loop of reading: the position stays in a register.
    const char* p = cur_;
    const char* const end = end_;
    ReadErrorReason why = ReadErrorReason::expected_value;
    Step step = first_element_at(p, end, why);
    for (; step == Step::item; step = next_element_at(p, end, why)) {
        if (!starts_number(*p)) {
            cur_ = p;
            return NumbersEnd::other_element;
        }
        double value;
        const char* const after = parse_double(p, end, value);
        if (after == nullptr) {
            cur_ = p;
            fail_number();
            return NumbersEnd::failed;
        }
        p = after;
        if (std::isinf(value)) {
            cur_ = p;
            fail_here(ReadErrorReason::number_out_of_range);
            return NumbersEnd::failed;
        }
        out.push_back(value);
    }
    cur_ = p;
    if (step == Step::failed) {
        fail_past_next(why);
        return NumbersEnd::failed;
    }
    return NumbersEnd::closed;
}

}  // namespace velmora::json
