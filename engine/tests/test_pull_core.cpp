// Tests of the engine core's pull: the feature rows it scores, the result
// text, the exclusion buffers it keeps, and how far it moves the random
// source.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bandit_engine_core.hpp"
#include "linalg/random_source.hpp"
#include "test_support.hpp"

using velmora::BanditEngineCore;
using velmora::RandomSource;

namespace {

constexpr std::uint64_t kSeed = 42;
constexpr double kQuery100 = 4.605170185988092;  // ln 100
constexpr const char* kNoWinner = "All arms excluded or inactive";

// theta all zero and the identity factor: every pull draws `d` normals.
std::string document(const std::string& arms, std::size_t d, const std::string& extra = "") {
    std::string theta, factor;
    for (std::size_t i = 0; i < d; ++i) {
        theta += (i ? ",0" : "0");
        for (std::size_t j = 0; j < d; ++j) {
            if (i || j) factor += ",";
            factor += i == j ? "1" : "0";
        }
    }
    return R"({"bandit_id":1,"name":"router","theta":[)" + theta + R"(],"cholesky":[)" + factor +
           R"(],"dimensions":)" + std::to_string(d) + extra + R"(,"arms":[)" + arms + "]}";
}

// Arms 7, 3, 5 in document order. By ascending id the columns are models
// (small, alpha) = 0, (large, alpha) = 1 and prompts B = 0, A = 1: W = 8.
std::string three_arms(const char* activity = "true") {
    const std::string active = std::string(R"(,"is_active":)") + activity + "}";
    return R"({"arm_id":7,"model_name":"large","model_provider":"alpha","system_prompt":"A",)"
           R"("avg_latency_last_n":300.0)" +
           active +
           R"(,{"arm_id":3,"model_name":"small","model_provider":"alpha","system_prompt":"B")" +
           active +
           R"(,{"arm_id":5,"model_name":"large","model_provider":"alpha","system_prompt":"B",)"
           R"("avg_latency_last_n":75.0)" +
           active;
}

const std::string kBanditLatency = R"(,"avg_latency_last_n":150.0)";

BanditEngineCore make(const std::string& text) {
    auto created = BanditEngineCore::create(text, kSeed);
    if (!created) {
        velmora_test::record_failure(__FILE__, __LINE__,
                                     "create failed: " + created.error().message);
        return BanditEngineCore::create(document(three_arms(), 8), kSeed).value();
    }
    return std::move(created).value();
}

// The score of `id` in a pull result, read back from its text.
std::optional<double> score_of(std::string_view result, std::int64_t id) {
    const std::string key = "\"" + std::to_string(id) + "\":";
    const std::size_t at = result.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const char* begin = result.data() + at + key.size();
    double value = 0.0;
    if (std::from_chars(begin, result.data() + result.size(), value).ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// A source advanced the way a fill of n normals advances it: two outputs
// per pair, and a pair whose first uniform is 0.0 is drawn again.
RandomSource after_fill(RandomSource r, std::size_t n) {
    for (std::size_t pairs = (n + 1) / 2; pairs > 0;) {
        const bool zero_first_uniform = (r.next_u64() >> 11) == 0;
        (void)r.next_u64();
        if (!zero_first_uniform) --pairs;
    }
    return r;
}

void check_rng(const BanditEngineCore& core, const RandomSource& expected) {
    for (int i = 0; i < 4; ++i) CHECK_EQ(core.rng().state()[i], expected.state()[i]);
}

}  // namespace

TEST_CASE(pull_core_rows_after_construction_hold_the_four_positions) {
    const BanditEngineCore core = make(document(three_arms(), 8, kBanditLatency));
    const auto& st = core.state();
    CHECK_EQ(st.index_map.feature_width(), 8u);
    CHECK_EQ(st.feature_matrix.width(), 8u);
    CHECK_EQ(st.arm_identities.size(), 3u);
    if (st.arm_identities.size() == 3) {
        CHECK_EQ(st.arm_identities[0].arm_id, 7);
        CHECK_EQ(st.arm_identities[1].arm_id, 3);
        CHECK_EQ(st.arm_identities[2].arm_id, 5);
    }
    // Arm 7: 300 / 150; arm 3: no latency; arm 5: 75 / 150.
    const velmora::FeatureRow expected[] = {{1, 3, 5, 7, 2.0}, {0, 2, 4, 6, 1.0}, {1, 2, 5, 7, 0.5}};
    CHECK_EQ(st.feature_matrix.rows().size(), 3u);
    for (std::size_t k = 0; k < 3 && k < st.feature_matrix.rows().size(); ++k) {
        CHECK(st.feature_matrix.rows()[k] == expected[k]);
    }
}

TEST_CASE(pull_core_scores_meet_the_query_term_and_latency_at_the_model_offsets) {
    // A zero factor makes the sample theta itself: theta[l] = 2^l shows which
    // positions each score took, and with what weight.
    std::string text = document(three_arms(), 8, kBanditLatency);
    const std::size_t factor_at = text.find("\"cholesky\":[") + 12;
    const std::size_t factor_end = text.find(']', factor_at);
    std::string zeros = "0";
    for (int i = 1; i < 64; ++i) zeros += ",0";
    text.replace(factor_at, factor_end - factor_at, zeros);
    const std::size_t theta_at = text.find("\"theta\":[") + 9;
    text.replace(theta_at, text.find(']', theta_at) - theta_at, "1,2,4,8,16,32,64,128");
    BanditEngineCore core = make(text);

    const auto expected = [](double model, double prompt, double query, double q,
                             double latency, double relative) {
        double acc = +0.0;
        acc = acc + model;
        acc = acc + prompt;
        acc = acc + q * query;
        acc = acc + relative * latency;
        return acc;
    };
    const struct {
        std::optional<std::uint64_t> query_length;
        double q;
    } cases[] = {{std::nullopt, 0.0}, {0, 0.0}, {1, 0.0}, {100, kQuery100},
                 {1000, 6.907755278982137}, {UINT64_MAX, 44.3614195558365}, {std::nullopt, 0.0}};
    for (const auto& c : cases) {
        auto result = core.pull(c.query_length, {});
        CHECK(result.ok());
        if (!result.ok()) continue;
        const std::string_view out = result.value();
        CHECK(score_of(out, 7) == expected(2, 8, 32, c.q, 128, 2.0));
        CHECK(score_of(out, 3) == expected(1, 4, 16, c.q, 64, 1.0));
        CHECK(score_of(out, 5) == expected(2, 4, 32, c.q, 128, 0.5));
    }
}

TEST_CASE(pull_core_without_a_winner_fails_with_its_message) {
    const std::int32_t all[] = {5, 3, 7};
    BanditEngineCore excluded = make(document(three_arms(), 8, kBanditLatency));
    auto result = excluded.pull(100, all);
    CHECK(!result.ok());
    if (!result.ok()) CHECK_EQ(result.error().message, std::string(kNoWinner));

    BanditEngineCore inactive = make(document(three_arms("false"), 8, kBanditLatency));
    result = inactive.pull(100, {});
    CHECK(!result.ok());
    if (!result.ok()) CHECK_EQ(result.error().message, std::string(kNoWinner));
}

TEST_CASE(pull_core_lets_go_of_the_buffers_of_a_long_exclusion_list) {
    BanditEngineCore core = make(document(three_arms(), 8, kBanditLatency));
    std::vector<std::int32_t>& buffer = core.exclusion_buffer();

    // A short list: the buffer is kept as it is, so pulls allocate nothing.
    buffer.assign({3, 99, 5, 5});
    const std::int32_t* const kept = buffer.data();
    for (int pull = 0; pull < 3; ++pull) {
        auto result = core.pull(std::nullopt, buffer);
        CHECK(result.ok());
        if (result.ok()) CHECK_EQ(std::string(result.value()).substr(0, 25), "{\"arm_index\":0,\"arm_id\":7");
    }
    CHECK(buffer.data() == kept);
    CHECK_EQ(buffer.size(), 4u);

    // A long one (sorted for the pull) is let go of when the pull ends,
    // whether it chose an arm or not.
    for (const bool exclude_all : {false, true}) {
        buffer.assign(100000, 1000);
        if (exclude_all) buffer.insert(buffer.end(), {3, 5, 7});
        auto result = core.pull(std::nullopt, buffer);
        CHECK_EQ(result.ok(), !exclude_all);
        CHECK(buffer.capacity() <= BanditEngineCore::kept_exclusion_ids);
    }
}

TEST_CASE(pull_core_result_text_names_each_id_once_in_full) {
    // Ids at both ends of the 64-bit range, and two arms sharing one.
    const std::string arms =
        R"({"arm_id":-9223372036854775808,"model_name":"a","model_provider":"p","system_prompt":"A"},)"
        R"({"arm_id":9223372036854775807,"model_name":"b","model_provider":"p","system_prompt":"A"},)"
        R"({"arm_id":0,"model_name":"a","model_provider":"p","system_prompt":"B"},)"
        R"({"arm_id":0,"model_name":"b","model_provider":"p","system_prompt":"B"})";
    BanditEngineCore core = make(document(arms, 8));
    auto result = core.pull(std::nullopt, {});
    CHECK(result.ok());
    if (!result.ok()) return;
    const std::string out(result.value());
    CHECK_EQ(out.find("{\"arm_index\":"), 0u);
    CHECK(out.find(",\"scores\":{\"-9223372036854775808\":") != std::string::npos);
    CHECK(out.find(",\"9223372036854775807\":") != std::string::npos);
    CHECK_EQ(out.find("\"0\":"), out.rfind("\"0\":"));
    CHECK(out.find("\"0\":") != std::string::npos);
    CHECK_EQ(out.substr(out.size() - 2), "}}");
    const std::size_t id_at = out.find(",\"arm_id\":") + 10;
    const std::string chosen_id = out.substr(id_at, out.find(',', id_at) - id_at);
    CHECK(chosen_id == "-9223372036854775808" || chosen_id == "9223372036854775807" ||
          chosen_id == "0");
}

TEST_CASE(pull_core_advances_the_source_by_the_fill_of_dimensions) {
    const std::string one_model_two_prompts =
        R"({"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"A"},)"
        R"({"arm_id":2,"model_name":"m","model_provider":"p","system_prompt":"B"})";
    const std::string one_arm =
        R"({"arm_id":1,"model_name":"m","model_provider":"p","system_prompt":"A"})";
    struct Case {
        std::string arms;
        std::size_t d;
    };
    const Case cases[] = {{one_arm, 4}, {one_model_two_prompts, 5}, {three_arms(), 8}};
    for (const Case& c : cases) {
        BanditEngineCore core = make(document(c.arms, c.d));
        RandomSource expected = RandomSource::from_seed(kSeed);
        check_rng(core, expected);
        for (int pull = 0; pull < 3; ++pull) {
            CHECK(core.pull(10, {}).ok());
            expected = after_fill(expected, c.d);
            check_rng(core, expected);
        }
        // A pull without a winner has drawn all the same.
        const std::int32_t all[] = {1, 2, 3, 5, 7};
        CHECK(!core.pull(std::nullopt, all).ok());
        check_rng(core, after_fill(expected, c.d));
    }
    // The odd width draws a whole last pair: 5 normals take 6 outputs (the
    // first outputs of this seed hold no zero uniform).
    RandomSource six = RandomSource::from_seed(kSeed);
    for (int i = 0; i < 6; ++i) (void)six.next_u64();
    BanditEngineCore odd = make(document(one_model_two_prompts, 5));
    CHECK(odd.pull(std::nullopt, {}).ok());
    check_rng(odd, six);
}

TEST_CASE(pull_core_states_no_pull_can_read_are_refused_and_change_nothing) {
    // Three arms of width 8; each document below breaks one requirement.
    std::string short_theta = document(three_arms(), 8, kBanditLatency);
    short_theta.replace(short_theta.find("\"theta\":[0,"), 11, "\"theta\":[");
    std::string short_factor = document(three_arms(), 8, kBanditLatency);
    short_factor.replace(short_factor.find("\"cholesky\":[1,"), 14, "\"cholesky\":[");
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {document(three_arms(), 9, kBanditLatency), "dimensions 9 do not match the feature width 8"},
        {document(three_arms(), 7, kBanditLatency), "dimensions 7 do not match the feature width 8"},
        {short_theta, "theta has 7 entries, dimensions 8 needs 8"},
        {short_factor, "cholesky has 63 entries, dimensions 8 needs 64"},
    };
    for (const auto& c : cases) {
        auto created = BanditEngineCore::create(c.text, kSeed);
        CHECK(!created.ok());
        if (!created.ok()) CHECK_EQ(created.error().message, std::string(c.message));

        BanditEngineCore core = make(document(three_arms(), 8, kBanditLatency));
        CHECK(core.pull(100, {}).ok());
        const RandomSource rng = core.rng();
        const velmora::FeatureMatrix rows = core.state().feature_matrix;
        const auto updated = core.update_from_sync(c.text);
        CHECK(!updated.ok());
        if (!updated.ok()) CHECK_EQ(updated.error().message, std::string(c.message));
        check_rng(core, rng);
        CHECK(core.state().feature_matrix == rows);
        CHECK_EQ(core.state().dimensions(), 8u);
    }
}
