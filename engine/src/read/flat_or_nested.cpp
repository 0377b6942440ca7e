// Reads the cholesky value in one pass. The two shapes are read straight
// into the result; at the first element that fits neither, the rest of the
// value is only checked (syntax, number ranges, escapes and the nesting
// limit, as for any value read) and the shape error is given.
#include "read/flat_or_nested.hpp"

#include "common/capacity_from_text.hpp"

namespace velmora {

namespace {

using Cursor = json::Cursor;

class Validator {
public:
    explicit Validator(NestingLimit& nesting) : nesting_(nesting) {}

    bool open(Cursor& cursor, char) { return nesting_.open(cursor); }
    void close() { nesting_.close(); }
    bool number(Cursor& cursor) {
        double value;
        return cursor.read_double(value);
    }
    bool string(Cursor& cursor) { return cursor.validate_string(); }
    bool key(Cursor& cursor) { return cursor.validate_string(); }
    void literal() {}

private:
    NestingLimit& nesting_;
};

// The cursor stands on '['.
bool open_array(Cursor& cursor, NestingLimit& nesting) {
    if (!nesting.open(cursor)) return false;
    cursor.advance();
    return true;
}

FlatOrNestedResult read_shapes(Cursor& cursor, NestingLimit& nesting, std::vector<double>& out) {
    using NumbersEnd = Cursor::NumbersEnd;
    using Step = Cursor::Step;
    Validator validator(nesting);
    // The value from the cursor on fits neither shape: check the rest.
    const auto neither = [&](std::size_t open_arrays) {
        return cursor.walk_value(validator, open_arrays) ? FlatOrNestedResult::no_variant
                                                         : FlatOrNestedResult::syntax_error;
    };

    cursor.skip_blanks();
    if (cursor.at_end() || cursor.peek() != '[') return neither(0);
    if (!open_array(cursor, nesting)) return FlatOrNestedResult::syntax_error;
    reserve_for_text(out, cursor.number_slots(1));

    // Flat, unless the first element is an array.
    switch (cursor.read_number_elements(out)) {
        case NumbersEnd::closed: return FlatOrNestedResult::matched;
        case NumbersEnd::failed: return FlatOrNestedResult::syntax_error;
        case NumbersEnd::other_element: break;
    }
    if (!out.empty() || cursor.peek() != '[') return neither(1);

    // Nested: rows of numbers.
    for (;;) {
        if (!open_array(cursor, nesting)) return FlatOrNestedResult::syntax_error;
        switch (cursor.read_number_elements(out)) {
            case NumbersEnd::closed: break;
            case NumbersEnd::failed: return FlatOrNestedResult::syntax_error;
            case NumbersEnd::other_element: return neither(2);
        }
        nesting.close();
        switch (cursor.next_element()) {
            case Step::item: break;
            case Step::end: return FlatOrNestedResult::matched;
            case Step::failed: return FlatOrNestedResult::syntax_error;
        }
        if (cursor.peek() != '[') return neither(1);
    }
}

}  // namespace

FlatOrNestedResult deserialize_flat_or_nested(Cursor& cursor, NestingLimit& nesting,
                                              std::vector<double>& out) {
    out.clear();
    const int outer = nesting.open_now();
    const FlatOrNestedResult result = read_shapes(cursor, nesting, out);
    nesting.reset_to(outer);  // a failed read leaves arrays open
    if (result == FlatOrNestedResult::matched) {
        release_unused_capacity(out);  // room counted for empty rows
    } else {
        out.clear();
        out.shrink_to_fit();
    }
    return result;
}

}  // namespace velmora
