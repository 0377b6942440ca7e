// The vectorised posterior sample against the plain checked loop, bit for
// bit, over factors with zeros, NaNs and infinities in every position.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "linalg/dense_ops.hpp"
#include "linalg/factor_columns.hpp"
#include "linalg/random_source.hpp"
#include "test_support.hpp"

TEST_CASE(factor_columns_sample_equals_plain_sample) {
    std::mt19937_64 random(99);
    const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 1e308, -1e-320};
    for (int trial = 0; trial < 400; ++trial) {
        const std::uint64_t d = trial % 41;
        std::vector<double> factor(d * d + trial % 3), theta(d), z;
        std::normal_distribution<double> normal;
        for (std::uint64_t i = 0; i < d; ++i) {
            theta[i] = normal(random);
            for (std::uint64_t j = 0; j < d; ++j) {
                // Mostly lower triangular, as real factors are.
                double v = j <= i ? normal(random) : 0.0;
                if (random() % 23 == 0) v = specials[random() % 7];
                if (trial % 5 == 0 && random() % 3 == 0) v = 0.0;
                factor[i * d + j] = v;
            }
        }
        velmora::RandomSource source = velmora::RandomSource::from_seed(trial);
        z = source.fill_standard_normal(d);
        const double scale = trial % 3 == 0 ? 0.5 : trial % 3 == 1 ? 1.0 : 1.5;
        const std::vector<double> plain = velmora::cholesky_sample(theta, factor, z, scale, d);
        const velmora::FactorColumns columns(factor, d);
        std::vector<double> fast(d);
        columns.sample(fast, theta, z, scale);
        for (std::uint64_t i = 0; i < d; ++i) {
            if (std::isnan(plain[i])) {
                CHECK(std::isnan(fast[i]));
            } else {
                CHECK_BITS(fast[i], plain[i]);
            }
        }
    }
}
