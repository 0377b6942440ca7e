// Tests of the count that sizes number arrays before they are read: exact
// for well-formed arrays, a bound wherever the array stops being one of
// numbers, whatever the width of the processor's step.
#include <string>
#include <string_view>

#include "read/array_slots.hpp"
#include "test_support.hpp"

namespace {

std::size_t slots(std::string_view after_open, int inner_depth) {
    return velmora::json::count_array_slots(after_open.data(),
                                            after_open.data() + after_open.size(), inner_depth);
}

}  // namespace

TEST_CASE(number_arrays_count_their_numbers) {
    struct Case {
        std::string_view text;  // after the opening bracket
        int inner_depth;
        std::size_t expected;
    };
    const Case cases[] = {
        {"]", 0, 1},  // one more than there are: room for nothing is never asked
        {"1]", 0, 1},
        {"1, 2.5, -3e4]", 0, 3},
        {"1,2]  ,3,4,5", 0, 2},               // the array ends at its bracket
        {"[1,2],[3],[4,5,6]]", 1, 6},         // rows: their numbers exactly
        {"[],[1],[]]", 1, 3},                 // an empty row costs one slot
        {"[1,2],[3,[4,5]]]", 1, 4},           // up to the deeper array: a bound
        {"1,2,\"3\",4,5]", 0, 3},             // stops at a string
        {"1,2,{\"a\":1},4]", 0, 3},           // and at an object
        {"1,2,[3],4]", 0, 3},                 // a row where none may be
        {"1,2,3", 0, 3},                      // the text ends
        {",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,", 0, 21},  // half the bytes, plus one
    };
    for (const Case& c : cases) CHECK_EQ(slots(c.text, c.inner_depth), c.expected);
}

TEST_CASE(the_count_is_the_same_at_every_offset_and_length) {
    // Each case padded with blanks before it, so that its brackets fall at
    // every position of a sixteen-byte step, and long enough to take many.
    std::string row = "[";
    for (int i = 0; i < 37; ++i) row += (i ? ",0.5" : "0.5");
    row += "]";
    std::string nested;
    for (int r = 0; r < 9; ++r) nested += (r ? "," : "") + row;
    nested += "]";
    for (std::size_t pad = 0; pad < 40; ++pad) {
        const std::string text = std::string(pad, ' ') + nested + ",9,9,9]";
        CHECK_EQ(slots(text, 1), 9u * 37u);
        const std::string quoted = std::string(pad, ' ') + "1,2,3,\"x,y\",4]";
        CHECK_EQ(slots(quoted, 0), 4u);
    }
}
