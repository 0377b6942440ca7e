// Tests of the arm texts store: every length reads back exactly, across
// block boundaries and for texts larger than a block, and handles stay
// valid when the store is moved.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/arm_texts.hpp"
#include "test_support.hpp"

using velmora::ArmText;
using velmora::ArmTexts;

TEST_CASE(arm_texts_read_back_exactly_at_every_length) {
    // Lengths around each width of the length prefix, and beyond a block.
    const std::size_t lengths[] = {0,     1,     2,     127,   128,    129,   1000,
                                   16383, 16384, 16385, 65536, 200000, 3,     0};
    ArmTexts store(10);
    std::vector<std::string> texts;
    std::vector<ArmText> handles;
    for (int round = 0; round < 40; ++round) {
        for (const std::size_t length : lengths) {
            std::string text(length, '\0');
            for (std::size_t i = 0; i < length; ++i) {
                text[i] = static_cast<char>((i * 31 + length + static_cast<std::size_t>(round)) % 256);
            }
            handles.push_back(store.add(text));
            texts.push_back(std::move(text));
        }
    }
    ArmTexts moved = std::move(store);  // the blocks move, the bytes stay
    for (std::size_t k = 0; k < texts.size(); ++k) {
        CHECK(handles[k].view() == std::string_view(texts[k]));
    }
}

TEST_CASE(empty_texts_take_no_storage_and_compare_equal) {
    ArmTexts store;
    const ArmText a = store.add("");
    const ArmText b;
    CHECK(a == b);
    CHECK(a.view().empty());
    const ArmText x = store.add("x");
    CHECK(!(x == a));
    CHECK(x == std::string_view("x"));
}
