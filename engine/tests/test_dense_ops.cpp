// Tests of the posterior sample and the scores: exact summation order, no
// fused multiply-add, per-row isolation of NaN and infinity, and bounds.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "linalg/dense_ops.hpp"
#include "test_support.hpp"

using velmora::cholesky_sample;
using velmora::mat_vec;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// x * x = 1 + 2^-29 + 2^-60 exactly; rounded, the 2^-60 is lost. A fused
// multiply-add against -(1 + 2^-29) would keep it.
constexpr double kX = 1.0 + 0x1.0p-30;
constexpr double kXX = 1.0 + 0x1.0p-29;

}  // namespace

TEST_CASE(dense_identity_factor_adds_normals_to_the_mean) {
    const std::vector<double> theta = {0.1, -2.5, 1e300, 3.0};
    const std::vector<double> z = {0.7, 0.2, 1e300, -3.0};
    std::vector<double> identity(16, 0.0);
    for (int i = 0; i < 4; ++i) identity[i * 5] = 1.0;
    const std::vector<double> beta = cholesky_sample(theta, identity, z, 1.0, 4);
    CHECK_EQ(beta.size(), 4u);
    for (int i = 0; i < 4; ++i) CHECK_BITS(beta[i], theta[i] + z[i]);

    // Scaling multiplies the sum before theta is added.
    const std::vector<double> half = cholesky_sample(theta, identity, z, 0.5, 4);
    for (int i = 0; i < 4; ++i) CHECK_BITS(half[i], 0.5 * z[i] + theta[i]);
}

TEST_CASE(dense_every_stored_entry_takes_part_in_index_order) {
    // Upper entries count: the factor is not assumed triangular.
    const std::vector<double> upper = {1.0, 2.0, 0.0, 1.0};
    const std::vector<double> beta = cholesky_sample({{0.0, 0.0}}, upper, {{3.0, 5.0}}, 1.0, 2);
    CHECK_BITS(beta[0], 13.0);
    CHECK_BITS(beta[1], 5.0);

    // Left to right: (1e16 + 1) rounds back to 1e16, so the row sums to 0;
    // a reordered or paired sum gives 1.
    const std::vector<double> row = {1e16, 1.0, -1e16};
    const std::vector<double> ones = {1.0, 1.0, 1.0};
    CHECK_BITS(mat_vec(row, 1, 3, ones)[0], 0.0);
    const std::vector<double> factor = {1e16, 1.0, -1e16, 0, 0, 0, 0, 0, 0};
    CHECK_BITS(cholesky_sample({{0.0, 0.0, 0.0}}, factor, ones, 1.0, 3)[0], 0.0);

    // Each product rounded on its own.
    const std::vector<double> fused_row = {-1.0, kX};
    const std::vector<double> fused_x = {kXX, kX};
    CHECK_BITS(mat_vec(fused_row, 1, 2, fused_x)[0], 0.0);
    const std::vector<double> fused_factor = {-1.0, kX, 0.0, 0.0};
    CHECK_BITS(cholesky_sample({{0.0, 0.0}}, fused_factor, fused_x, 1.0, 2)[0], 0.0);
    // And s * acc rounded before theta is added.
    CHECK_BITS(cholesky_sample({{-kXX}}, {{1.0}}, {{kX}}, kX, 1)[0], 0.0);

    // Sums start at +0.0: a row of negative zeros sums to +0.0, and so does
    // theta = -0.0 added to it.
    CHECK_BITS(mat_vec({{-0.0, -0.0}}, 1, 2, {{1.0, 1.0}})[0], 0.0);
    CHECK_BITS(cholesky_sample({{-0.0}}, {{-0.0}}, {{1.0}}, 1.0, 1)[0], 0.0);
}

TEST_CASE(dense_scores_use_the_stride_and_keep_bad_rows_to_themselves) {
    // Three rows of stride 3; row 1 holds a NaN, row 2 an infinity.
    const std::vector<double> a = {1.0, 2.0, 3.0, 4.0, kNaN, 6.0, kInf, 0.0, 1.0};
    const std::vector<double> x = {0.5, 0.25, -1.0, 99.0};  // x[3] is past the stride
    const std::vector<double> y = mat_vec(a, 3, 3, x);
    CHECK_EQ(y.size(), 3u);
    CHECK_BITS(y[0], -2.0);
    CHECK(std::isnan(y[1]));
    CHECK_BITS(y[2], kInf);

    // Fewer rows than stored read only the leading rows.
    const std::vector<double> first = mat_vec(a, 1, 3, x);
    CHECK_EQ(first.size(), 1u);
    CHECK_BITS(first[0], -2.0);

    // A NaN in a factor row spoils only that row of the sample.
    const std::vector<double> factor = {1.0, 0.0, kNaN, 1.0};
    const std::vector<double> beta = cholesky_sample({{1.0, 2.0}}, factor, {{1.0, 1.0}}, 1.0, 2);
    CHECK_BITS(beta[0], 2.0);
    CHECK(std::isnan(beta[1]));
}

TEST_CASE(dense_zero_dimension) {
    CHECK(cholesky_sample({}, {}, {}, 1.0, 0).empty());
    const std::vector<double> y = mat_vec({}, 3, 0, {});
    CHECK_EQ(y.size(), 3u);
    for (double v : y) CHECK_BITS(v, 0.0);
    CHECK(mat_vec({}, 0, 0, {}).empty());
    CHECK(mat_vec({}, 0, 5, {}).empty());
}

TEST_CASE(dense_short_inputs_fail_and_longer_inputs_are_ignored_past_the_end) {
    const std::vector<double> theta = {1.0, 2.0, 3.0};
    const std::vector<double> z = {1.0, 1.0, 1.0};
    std::vector<double> factor(10, 1.0);  // d * d + 1
    factor[9] = kNaN;                     // never read
    const std::vector<double> beta = cholesky_sample(theta, factor, z, 1.0, 3);
    CHECK_BITS(beta[0], 4.0);
    CHECK_BITS(beta[2], 6.0);

    // d * d - 1 entries: rows 0 and 1 complete, row 2 stops at column 2.
    const std::vector<double> short_factor(8, 1.0);
    try {
        (void)cholesky_sample(theta, short_factor, z, 1.0, 3);
        CHECK(!"short factor accepted");
    } catch (const velmora::InternalFailure& e) {
        CHECK(e.message().find("index 8 ") != std::string::npos);
    }
    CHECK_INTERNAL_FAILURE(cholesky_sample({{1.0, 2.0}}, std::vector<double>(9, 1.0), z, 1.0, 3));
    CHECK_INTERNAL_FAILURE(cholesky_sample(theta, std::vector<double>(9, 1.0), {{1.0, 1.0}}, 1.0, 3));

    const std::vector<double> a(6, 1.0);
    CHECK_INTERNAL_FAILURE(mat_vec(a, 4, 2, {{1.0, 1.0}}));     // A short of m * d
    CHECK_INTERNAL_FAILURE(mat_vec(a, 2, 3, {{1.0, 1.0}}));     // x short of d
    CHECK_EQ(mat_vec(a, 2, 3, {{1.0, 1.0, 1.0, kNaN}}).size(), 2u);
}

TEST_CASE(dense_huge_dimensions_fail_without_allocating_or_wrapping) {
    const std::vector<double> small(4, 1.0);
    for (std::uint64_t d : {std::uint64_t{1} << 32, std::uint64_t{1} << 63, kMax - 1, kMax}) {
        CHECK_INTERNAL_FAILURE(cholesky_sample(small, small, small, 1.0, d));
        CHECK_INTERNAL_FAILURE(mat_vec(small, 2, d, small));
        CHECK_INTERNAL_FAILURE(mat_vec(small, d, 2, small));
    }
    // No columns: the row count alone sizes the result.
    CHECK_INTERNAL_FAILURE(mat_vec({}, kMax, 0, {}));
}
