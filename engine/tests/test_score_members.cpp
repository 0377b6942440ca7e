// The members of the pull result's scores: each arm's key text and its
// score's text, for every kernel this processor runs, against the same
// member written one text at a time.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "write/json_writer.hpp"
#include "write/score_members.hpp"
#include "test_support.hpp"

using velmora::json::TextKernel;

namespace {

constexpr TextKernel kAllTextKernels[] = {TextKernel::portable, TextKernel::ssse3};

std::string written_with(TextKernel kernel, velmora::json::ScoreMemberWriter& writer,
                         const std::vector<velmora::json::IntegerKeyText>& keys,
                         const std::vector<double>& scores, const std::vector<std::uint32_t>& arms) {
    std::vector<char> out(velmora::json::score_members_room(arms.size()));
    char* const end = writer.write_with(kernel, out.data(), keys, scores, arms);
    return std::string(out.data(), end);
}

std::string one_at_a_time(const std::vector<velmora::json::IntegerKeyText>& keys,
                          const std::vector<double>& scores, const std::vector<std::uint32_t>& arms) {
    std::string expected;
    for (const std::uint32_t k : arms) {
        expected.append(keys[k].bytes, keys[k].size);
        velmora::json::append_number_or_null(expected, scores[k]);
    }
    return expected;
}

}  // namespace

TEST_CASE(score_members_are_the_keys_and_texts_in_order) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> scores = {0.8125, -0.25, std::nan(""), -0.0, inf, 1e-7, 2.0, -inf};
    const std::vector<std::int64_t> ids = {17, -4, 9, 0, 9223372036854775807LL, 3, 11, -12};
    std::vector<velmora::json::IntegerKeyText> keys;
    for (const std::int64_t id : ids) keys.push_back(velmora::json::integer_key_text(id));
    // Some arms left out, the others in another order than their indices.
    const std::vector<std::uint32_t> arms = {6, 0, 1, 2, 3, 4, 5, 7};
    const std::string expected =
        R"(,"11":2.0,"17":0.8125,"-4":-0.25,"9":null,"0":-0.0,"9223372036854775807":null,"3":1e-7,"-12":null)";
    for (const TextKernel kernel : kAllTextKernels) {
        if (!velmora::json::text_kernel_supported(kernel)) continue;
        velmora::json::ScoreMemberWriter writer;
        CHECK_EQ(written_with(kernel, writer, keys, scores, arms), expected);
        // Fewer members after more: nothing of the longer call is left.
        const std::vector<std::uint32_t> two = {3, 1};
        CHECK_EQ(written_with(kernel, writer, keys, scores, two), std::string(R"(,"0":-0.0,"-4":-0.25)"));
        CHECK_EQ(written_with(kernel, writer, keys, scores, {}), std::string());
    }
}

TEST_CASE(score_members_of_many_scores_equal_their_texts_one_at_a_time) {
    std::mt19937_64 random(99);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        const std::size_t m = 1 + random() % 300;
        std::vector<double> scores(m);
        std::vector<velmora::json::IntegerKeyText> keys(m);
        std::vector<std::uint32_t> arms;
        for (std::size_t k = 0; k < m; ++k) {
            // Scores as pulls make them, and a few of every magnitude.
            scores[k] = random() % 8 ? normal(random) : std::ldexp(normal(random), static_cast<int>(random() % 120) - 60);
            keys[k] = velmora::json::integer_key_text(static_cast<std::int64_t>(random()));
            if (random() % 4) arms.push_back(static_cast<std::uint32_t>(k));
        }
        const std::string expected = one_at_a_time(keys, scores, arms);
        velmora::json::ScoreMemberWriter writer;
        for (const TextKernel kernel : kAllTextKernels) {
            if (!velmora::json::text_kernel_supported(kernel)) continue;
            CHECK_EQ(written_with(kernel, writer, keys, scores, arms), expected);
        }
    }
}

TEST_CASE(score_members_fit_their_room_at_their_longest) {
    // The longest key and the longest texts of each form, and last the one
    // whose stores reach farthest past its end; the room is exact, so that
    // the sanitizer builds see any store past it.
    const std::vector<double> scores = {-1.2345678901234567e-308, -0.000012345678901234568,
                                        -1234567890123456.8, -1e-300, -1e15, -0.00001};
    const std::int64_t longest = std::numeric_limits<std::int64_t>::min();
    std::vector<velmora::json::IntegerKeyText> keys(scores.size(), velmora::json::integer_key_text(longest));
    for (std::size_t n = 1; n <= scores.size(); ++n) {
        std::vector<std::uint32_t> arms;
        for (std::size_t k = scores.size() - n; k < scores.size(); ++k) arms.push_back(static_cast<std::uint32_t>(k));
        const std::string expected = one_at_a_time(keys, scores, arms);
        velmora::json::ScoreMemberWriter writer;
        for (const TextKernel kernel : kAllTextKernels) {
            if (!velmora::json::text_kernel_supported(kernel)) continue;
            CHECK_EQ(written_with(kernel, writer, keys, scores, arms), expected);
        }
    }
}

TEST_CASE(score_members_refuse_an_arm_outside_the_keys_or_scores) {
    const std::vector<double> scores = {1.0, 2.0};
    const std::vector<velmora::json::IntegerKeyText> keys = {velmora::json::integer_key_text(1)};
    velmora::json::ScoreMemberWriter writer;
    std::vector<char> out(velmora::json::score_members_room(4));
    const std::vector<std::uint32_t> past_keys = {0, 1};
    CHECK_INTERNAL_FAILURE(writer.write(out.data(), keys, scores, past_keys));
    const std::vector<std::uint32_t> past_both = {7};
    CHECK_INTERNAL_FAILURE(writer.write(out.data(), keys, scores, past_both));
}
