// Tests of the feature rows: the positions each arm's four values take, the
// latency ratios, the failures of a map that does not fit, and the scores
// of a sample against the rows, which must equal the dense product to the
// bit, NaN and infinities included.
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "features/feature_matrix.hpp"
#include "test_support.hpp"

using velmora::ArmIdentity;
using velmora::ArmIndexMap;
using velmora::ArmLatencies;
using velmora::FeatureMatrix;
using velmora::FeatureRow;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ArmIdentity arm(std::int64_t id, std::string_view model, std::string_view provider,
                std::string_view prompt) {
    using velmora_test::held_text;
    return ArmIdentity{held_text(model), held_text(provider), held_text(prompt), id};
}

template <class F>
std::string internal_failure_text(F&& f) {
    try {
        f();
    } catch (const velmora::InternalFailure& e) {
        return e.message();
    }
    return "<no internal failure>";
}

// Row k of the matrix as the dense vector it stands for.
std::vector<double> dense_row(const FeatureMatrix& matrix, std::size_t k, double query_term) {
    std::vector<double> row(matrix.width(), 0.0);
    const FeatureRow& r = matrix.rows()[k];
    row[r.model_at] = 1.0;
    row[r.prompt_at] = 1.0;
    row[r.query_at] = query_term;
    row[r.latency_at] = r.relative_latency;
    return row;
}

// The plain evaluation: every position in order from +0.0.
double dense_score(const std::vector<double>& row, const std::vector<double>& sample) {
    double acc = +0.0;
    for (std::size_t l = 0; l < row.size(); ++l) {
        const double product = row[l] * sample[l];
        acc = acc + product;
    }
    return acc;
}

bool same_value(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || velmora_test::same_bits(a, b);
}

void check_scores_are_dense(const FeatureMatrix& matrix, const std::vector<double>& sample,
                            double query_term, const char* what) {
    std::vector<double> scores(matrix.rows().size(), -7.0);
    matrix.score(sample, query_term, scores);
    for (std::size_t k = 0; k < scores.size(); ++k) {
        const double expected = dense_score(dense_row(matrix, k, query_term), sample);
        if (!same_value(scores[k], expected)) {
            std::ostringstream os;
            os.precision(17);
            os << what << ": row " << k << " scores " << scores[k] << ", dense " << expected;
            velmora_test::record_failure(__FILE__, __LINE__, os.str());
            return;
        }
    }
}

}  // namespace

TEST_CASE(feature_rows_keep_the_four_positions_in_increasing_order) {
    // Arms 7, 3, 5 in document order; W = 8, models (small, large), prompts (B, A).
    const std::vector<ArmIdentity> arms = {arm(7, "large", "alpha", "A"),
                                           arm(3, "small", "alpha", "B"),
                                           arm(5, "large", "alpha", "B")};
    const ArmIndexMap map = ArmIndexMap::from_arms(arms);
    ArmLatencies latencies;
    latencies.set(7, 300.0);
    latencies.set(3, std::nullopt);
    latencies.set(5, 75.0);
    const FeatureMatrix matrix = velmora::build_feature_matrix(arms, map, latencies, 150.0);
    CHECK_EQ(matrix.width(), 8u);
    const FeatureRow expected[] = {{1, 3, 5, 7, 2.0}, {0, 2, 4, 6, 1.0}, {1, 2, 5, 7, 0.5}};
    CHECK_EQ(matrix.rows().size(), 3u);
    for (std::size_t k = 0; k < 3 && k < matrix.rows().size(); ++k) {
        CHECK(matrix.rows()[k] == expected[k]);
    }

    // One arm: W = 4, and the row is 1, 1, q, 1 without latencies.
    const std::vector<ArmIdentity> one = {arm(1, "m", "p", "s")};
    const FeatureMatrix single =
        velmora::build_feature_matrix(one, ArmIndexMap::from_arms(one), ArmLatencies{}, 150.0);
    CHECK_EQ(single.width(), 4u);
    CHECK(single.rows()[0] == (FeatureRow{0, 1, 2, 3, 1.0}));

    // Two arms sharing an id read the one latency the map keeps for it.
    const std::vector<ArmIdentity> shared = {arm(4, "m1", "p", "s"), arm(4, "m2", "p", "s")};
    ArmLatencies last;
    last.set(4, 10.0);
    last.set(4, 30.0);
    const FeatureMatrix twins =
        velmora::build_feature_matrix(shared, ArmIndexMap::from_arms(shared), last, 20.0);
    CHECK_EQ(twins.width(), 7u);  // models 0..1, prompt 2, query 3..4, latency 5..6
    CHECK(twins.rows()[0] == (FeatureRow{0, 2, 3, 5, 1.5}));
    CHECK(twins.rows()[1] == (FeatureRow{1, 2, 4, 6, 1.5}));
}

TEST_CASE(feature_latency_ratio_needs_both_latencies_and_a_positive_bandit_latency) {
    struct Case {
        const char* what;
        bool has_entry;
        std::optional<double> arm_latency;
        std::optional<double> bandit_latency;
        double expected;
    };
    const Case cases[] = {
        {"plain ratio", true, 300.0, 150.0, 2.0},
        {"zero arm latency", true, 0.0, 150.0, 0.0},
        {"negative arm latency", true, -30.0, 150.0, -0.2},
        {"tiny bandit latency", true, 1.0, 5e-324, kInf},
        {"NaN arm latency", true, kNaN, 2.0, kNaN},
        {"no entry", false, std::nullopt, 150.0, 1.0},
        {"entry without value", true, std::nullopt, 150.0, 1.0},
        {"no bandit latency", true, 300.0, std::nullopt, 1.0},
        {"zero bandit latency", true, 300.0, 0.0, 1.0},
        {"negative zero bandit latency", true, 300.0, -0.0, 1.0},
        {"negative bandit latency", true, 300.0, -150.0, 1.0},
        {"NaN bandit latency", true, 300.0, kNaN, 1.0},
    };
    for (const Case& c : cases) {
        const std::vector<ArmIdentity> arms = {arm(1, "m", "p", "s")};
        ArmLatencies latencies;
        if (c.has_entry) latencies.set(1, c.arm_latency);
        const FeatureMatrix matrix = velmora::build_feature_matrix(
            arms, ArmIndexMap::from_arms(arms), latencies, c.bandit_latency);
        if (!same_value(matrix.rows()[0].relative_latency, c.expected)) {
            velmora_test::record_failure(__FILE__, __LINE__,
                                         std::string("latency case: ") + c.what);
        }
    }
}

TEST_CASE(feature_rows_from_a_foreign_map_are_a_broken_invariant) {
    const ArmIndexMap map = ArmIndexMap::from_arms(std::vector{arm(1, "large", "alpha", "A")});
    const ArmLatencies none;
    const std::vector<ArmIdentity> new_model = {arm(1, "large", "alpha", "A"),
                                                arm(2, "x", "y", "A")};
    CHECK_EQ(internal_failure_text(
                 [&] { (void)velmora::build_feature_matrix(new_model, map, none, 1.0); }),
             std::string("arm model not in index map"));
    const std::vector<ArmIdentity> new_prompt = {arm(1, "large", "alpha", "C")};
    CHECK_EQ(internal_failure_text(
                 [&] { (void)velmora::build_feature_matrix(new_prompt, map, none, 1.0); }),
             std::string("arm prompt not in index map"));

    // Rows are taken only with positions that increase within the width.
    const FeatureRow bad[] = {{0, 0, 2, 3, 1.0}, {0, 2, 1, 3, 1.0}, {0, 1, 2, 4, 1.0},
                              {1, 0, 2, 3, 1.0}};
    for (const FeatureRow& row : bad) {
        CHECK_INTERNAL_FAILURE(FeatureMatrix(4, {row}));
    }
    const FeatureMatrix fine(4, {FeatureRow{0, 1, 2, 3, 1.0}});
    std::vector<double> scores(1);
    CHECK_INTERNAL_FAILURE(fine.score(std::vector<double>(3, 1.0), 0.0, scores));
    std::vector<double> no_room;
    CHECK_INTERNAL_FAILURE(fine.score(std::vector<double>(4, 1.0), 0.0, no_room));
}

TEST_CASE(feature_scores_equal_the_dense_product) {
    // W = 11: models 0..2, prompts 3..4, query 5..7, latency 8..10.
    const FeatureMatrix matrix(11, {FeatureRow{0, 3, 5, 8, 2.0}, FeatureRow{1, 4, 6, 9, 0.5},
                                    FeatureRow{2, 3, 7, 10, kInf}, FeatureRow{0, 4, 5, 8, -0.0},
                                    FeatureRow{1, 3, 6, 9, kNaN}});
    struct Case {
        const char* what;
        std::vector<double> sample;
        double q;
    };
    const std::vector<double> plain = {0.5, -1.25, 3.0, 1e-300, 7.0, 0.125, -2.0, 1e300, 4.0, -8.0, 0.0};
    std::vector<Case> cases = {
        {"finite", plain, 4.605170185988092},
        {"no query term", plain, 0.0},
        {"negative zeros", std::vector<double>(11, -0.0), 0.0},
        {"huge products", std::vector<double>(11, 1.7976931348623157e308), 44.3614195558365},
    };
    // An infinity or a NaN at every position in turn: at a row's own
    // position it meets the feature, elsewhere it meets a zero (NaN).
    for (double special : {kInf, -kInf, kNaN}) {
        for (std::size_t at = 0; at < 11; ++at) {
            std::vector<double> sample = plain;
            sample[at] = special;
            cases.push_back({"one non-finite entry", sample, 2.0});
        }
    }
    std::vector<double> both = plain;
    both[1] = kInf;
    both[9] = -kInf;
    cases.push_back({"opposite infinities", both, 1.0});
    for (const Case& c : cases) check_scores_are_dense(matrix, c.sample, c.q, c.what);

    // Random rows and samples with zeros, signed zeros and non-finite values.
    std::mt19937_64 random(31);
    const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1e308, -5e-324};
    for (int trial = 0; trial < 2000; ++trial) {
        const std::uint32_t models = 1 + static_cast<std::uint32_t>(random() % 6);
        const std::uint32_t prompts = 1 + static_cast<std::uint32_t>(random() % 6);
        const std::uint32_t width = 3 * models + prompts;
        std::vector<FeatureRow> rows;
        for (int k = 0; k < 12; ++k) {
            const auto m = static_cast<std::uint32_t>(random() % models);
            const auto p = static_cast<std::uint32_t>(random() % prompts);
            const double latency = random() % 9 == 0 ? specials[random() % 7]
                                                      : std::ldexp(double(random() % 1000), -7);
            rows.push_back(FeatureRow{m, models + p, models + prompts + m,
                                      2 * models + prompts + m, latency});
        }
        const FeatureMatrix random_matrix(width, rows);
        std::vector<double> sample(width);
        std::normal_distribution<double> normal(0.0, 10.0);
        const int wildness = trial % 4;  // a quarter of the samples stay finite
        for (double& v : sample) {
            v = normal(random);
            if (wildness > 0 && random() % (4 * static_cast<unsigned>(wildness)) == 0) {
                v = specials[random() % 7];
            }
        }
        const double q = trial % 3 == 0 ? 0.0 : std::log(double(1 + random() % 5000));
        check_scores_are_dense(random_matrix, sample, q, "random");
    }
}
