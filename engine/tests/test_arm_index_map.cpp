// Tests of the column numbering: arm_id order, first appearance, exact keys.
#include <optional>
#include <string>
#include <vector>

#include "features/arm_index_map.hpp"
#include "test_support.hpp"

using velmora::ArmIdentity;
using velmora::ArmIndexMap;

namespace {

ArmIdentity arm(std::int64_t id, std::string_view model, std::string_view provider,
                std::string_view prompt) {
    using velmora_test::held_text;
    return ArmIdentity{held_text(model), held_text(provider), held_text(prompt), id};
}

std::optional<std::size_t> col(std::size_t c) { return c; }

// Arms 7, 3, 5 in document order, walked as 3, 5, 7.
std::vector<ArmIdentity> three_arms() {
    return {arm(7, "large", "alpha", "A"), arm(3, "small", "alpha", "B"),
            arm(5, "large", "alpha", "B")};
}

}  // namespace

TEST_CASE(index_map_numbers_columns_by_first_appearance_in_id_order) {
    const std::vector<ArmIdentity> arms = three_arms();
    const ArmIndexMap map = ArmIndexMap::from_arms(arms);
    CHECK_EQ(map.num_models(), 2u);
    CHECK_EQ(map.num_prompts(), 2u);
    CHECK_EQ(map.feature_width(), 8u);
    CHECK(map.model_index("small", "alpha") == col(0));
    CHECK(map.model_index("large", "alpha") == col(1));
    CHECK(map.prompt_index("B") == col(0));
    CHECK(map.prompt_index("A") == col(1));

    // Document order does not matter when the ids are distinct.
    const std::vector<ArmIdentity> reversed(arms.rbegin(), arms.rend());
    const ArmIndexMap again = ArmIndexMap::from_arms(reversed);
    CHECK(again.model_index("small", "alpha") == col(0));
    CHECK(again.model_index("large", "alpha") == col(1));
    CHECK(again.prompt_index("B") == col(0));
    CHECK(again.prompt_index("A") == col(1));
}

TEST_CASE(index_map_sorts_ids_as_signed_and_keeps_document_order_for_ties) {
    // -2 before 1 before 10: an unsigned or textual comparison puts them
    // in another order.
    const std::vector<ArmIdentity> signed_ids = {arm(10, "m10", "p", "q10"), arm(1, "m1", "p", "q1"),
                                                 arm(-2, "m-2", "p", "q-2")};
    const ArmIndexMap by_sign = ArmIndexMap::from_arms(signed_ids);
    CHECK(by_sign.model_index("m-2", "p") == col(0));
    CHECK(by_sign.model_index("m1", "p") == col(1));
    CHECK(by_sign.model_index("m10", "p") == col(2));
    CHECK(by_sign.prompt_index("q-2") == col(0));
    CHECK(by_sign.prompt_index("q10") == col(2));

    // Equal ids: the arm listed first takes the lower columns. Enough arms
    // that an unstable sort would be likely to reorder them.
    std::vector<ArmIdentity> ties;
    for (int k = 0; k < 40; ++k) {
        ties.push_back(arm(k % 2 == 0 ? 5 : 4, "m" + std::to_string(k), "p",
                           "q" + std::to_string(k)));
    }
    const ArmIndexMap tied = ArmIndexMap::from_arms(ties);
    for (int k = 0; k < 40; ++k) {
        // Id 4 (odd k) comes first: odd k -> k / 2; even k -> 20 + k / 2.
        const std::size_t expected = (k % 2 == 1) ? k / 2 : 20 + k / 2;
        CHECK(tied.model_index("m" + std::to_string(k), "p") == col(expected));
        CHECK(tied.prompt_index("q" + std::to_string(k)) == col(expected));
    }
}

TEST_CASE(index_map_keys_are_exact_and_pairs_do_not_collide) {
    using namespace std::string_literals;
    const std::vector<ArmIdentity> arms = {
        arm(1, "a\0b"s, "c", "P"),
        arm(2, "a", "b\0c"s, "P"),
        arm(3, "ab", "c", "p"),
        arm(4, "a", "bc", " P"),
        arm(5, "a", "bc", ""),  // same model as arm 4
        arm(6, "", "", "P "),
    };
    const ArmIndexMap map = ArmIndexMap::from_arms(arms);
    CHECK_EQ(map.num_models(), 5u);
    CHECK_EQ(map.num_prompts(), 5u);
    CHECK_EQ(map.feature_width(), 20u);
    CHECK(map.model_index("a\0b"s, "c") == col(0));
    CHECK(map.model_index("a", "b\0c"s) == col(1));
    CHECK(map.model_index("ab", "c") == col(2));
    CHECK(map.model_index("a", "bc") == col(3));
    CHECK(map.model_index("", "") == col(4));
    CHECK(map.prompt_index("P") == col(0));
    CHECK(map.prompt_index("p") == col(1));
    CHECK(map.prompt_index(" P") == col(2));
    CHECK(map.prompt_index("") == col(3));
    CHECK(map.prompt_index("P ") == col(4));

    // A matching name with another provider, and the halves swapped, are unknown.
    CHECK(map.model_index("ab", "C") == std::nullopt);
    CHECK(map.model_index("c", "ab") == std::nullopt);
    CHECK(map.model_index("a", "b") == std::nullopt);
    CHECK(map.model_index("abc", "") == std::nullopt);
    CHECK(map.prompt_index("P\0"s) == std::nullopt);
}

TEST_CASE(index_map_width_follows_distinct_counts) {
    const ArmIndexMap single = ArmIndexMap::from_arms(std::vector{arm(1, "m", "p", "s")});
    CHECK_EQ(single.feature_width(), 4u);
    CHECK(single.model_index("m", "p") == col(0));
    CHECK(single.prompt_index("s") == col(0));

    std::vector<ArmIdentity> shared(6, arm(9, "m", "p", "s"));
    CHECK_EQ(ArmIndexMap::from_arms(shared).feature_width(), 4u);

    std::vector<ArmIdentity> distinct;
    for (int k = 0; k < 5; ++k) {
        distinct.push_back(arm(k, "m", "p" + std::to_string(k), "s" + std::to_string(k)));
    }
    const ArmIndexMap wide = ArmIndexMap::from_arms(distinct);
    CHECK_EQ(wide.num_models(), 5u);
    CHECK_EQ(wide.num_prompts(), 5u);
    CHECK_EQ(wide.feature_width(), 20u);
}

TEST_CASE(index_map_owns_its_keys) {
    std::vector<ArmIdentity> arms = {arm(1, "model", "provider", "prompt")};
    const ArmIndexMap map = ArmIndexMap::from_arms(arms);
    arms.clear();
    arms.shrink_to_fit();
    CHECK(map.model_index("model", "provider") == col(0));
    CHECK(map.prompt_index("prompt") == col(0));
}
