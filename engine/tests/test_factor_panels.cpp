// The posterior sample from the factor's panels against the plain checked
// row-by-row loop, bit for bit, with every kernel this processor can run
// forced in turn: factors with zeros, signed zeros, NaNs and infinities
// anywhere, every dimension around the panel height, and the summation
// order and rounding that the sample must keep.
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "linalg/factor_panels.hpp"
#include "linalg/random_source.hpp"
#include "test_support.hpp"

using velmora::FactorPanels;
using velmora::PanelKernel;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr PanelKernel kAllKernels[] = {PanelKernel::baseline, PanelKernel::avx2,
                                       PanelKernel::avx512};

// beta[i] = scale * (sum over j of L[i * d + j] * z[j]) + theta[i], plainly.
std::vector<double> plain_sample(const std::vector<double>& theta, const std::vector<double>& factor,
                                 const std::vector<double>& z, double scale, std::size_t d) {
    std::vector<double> beta(d);
    for (std::size_t i = 0; i < d; ++i) {
        double acc = +0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double product = factor[i * d + j] * z[j];
            acc = acc + product;
        }
        const double spread = scale * acc;
        beta[i] = spread + theta[i];
    }
    return beta;
}

// Every kernel that runs here gives exactly the plain sample.
void check_every_kernel(const std::vector<double>& theta, const std::vector<double>& factor,
                        const std::vector<double>& z, double scale, std::size_t d) {
    const std::vector<double> expected = plain_sample(theta, factor, z, scale, d);
    const FactorPanels panels(factor, d);
    for (const PanelKernel kernel : kAllKernels) {
        if (!velmora::panel_kernel_supported(kernel)) continue;
        std::vector<double> out(d, -7.0);
        panels.sample_with(kernel, out, theta, z, scale);
        for (std::size_t i = 0; i < d; ++i) {
            const bool same = std::isnan(expected[i]) ? std::isnan(out[i])
                                                      : velmora_test::same_bits(out[i], expected[i]);
            if (!same) {
                std::ostringstream os;
                os.precision(17);
                os << velmora::panel_kernel_name(kernel) << " kernel, d = " << d << ", row " << i
                   << ": " << out[i] << " vs plain " << expected[i];
                velmora_test::record_failure(__FILE__, __LINE__, os.str());
                return;
            }
        }
    }
}

std::vector<double> normals(std::uint64_t seed, std::size_t n) {
    velmora::RandomSource source = velmora::RandomSource::from_seed(seed);
    std::vector<double> z(n);
    source.fill_standard_normal_into(z);
    return z;
}

}  // namespace

TEST_CASE(factor_panels_every_kernel_equals_the_plain_sample) {
    int ran = 0;
    for (const PanelKernel kernel : kAllKernels) {
        if (velmora::panel_kernel_supported(kernel)) {
            ++ran;
        } else {
            std::printf("note: the %s kernel does not run on this processor; not tested here\n",
                        velmora::panel_kernel_name(kernel));
        }
    }
    CHECK(ran >= 1);
    CHECK(velmora::panel_kernel_supported(velmora::best_panel_kernel()));

    std::mt19937_64 random(99);
    const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1e308, -1e-320};
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 600; ++trial) {
        const std::size_t d = static_cast<std::size_t>(trial % 71);
        // Lower triangular mostly, as real factors are; dense, banded, and
        // with zero rows or zero runs at both ends of rows otherwise.
        const int shape = trial % 5;
        std::vector<double> factor(d * d + static_cast<std::size_t>(trial % 3), kNaN);
        std::vector<double> theta(d);
        for (std::size_t i = 0; i < d; ++i) {
            theta[i] = normal(random);
            const std::size_t b = shape == 3 ? random() % (d + 1) : 0;
            const std::size_t e = shape == 3 ? b + random() % (d + 1 - b) : d;
            for (std::size_t j = 0; j < d; ++j) {
                double v = normal(random);
                if ((shape <= 1 && j > i) || (shape == 2 && (j + 3 < i || j > i + 3)) ||
                    (shape == 3 && (j < b || j >= e)) || (shape == 4 && i % 7 == 3)) {
                    v = random() % 2 ? 0.0 : -0.0;
                }
                if (random() % 29 == 0) v = specials[random() % 7];
                factor[i * d + j] = v;
            }
        }
        const double scale = trial % 3 == 0 ? 0.5 : trial % 3 == 1 ? 1.0 : 1.5;
        check_every_kernel(theta, factor, normals(static_cast<std::uint64_t>(trial), d), scale, d);
    }
}

TEST_CASE(factor_panels_keep_the_order_and_the_rounding_of_each_row) {
    // x * x = 1 + 2^-29 + 2^-60 exactly; rounded, the 2^-60 is lost. A fused
    // multiply-add against -(1 + 2^-29) would keep it.
    constexpr double kX = 1.0 + 0x1.0p-30;
    constexpr double kXX = 1.0 + 0x1.0p-29;
    struct Case {
        const char* what;
        std::vector<double> theta, factor, z;
        double scale;
        std::size_t d;
    };
    const Case cases[] = {
        // Left to right: (1e16 + 1) rounds back to 1e16, so the row sums to 0;
        // a reordered or paired sum gives 1.
        {"left to right", {0, 0, 0}, {1e16, 1.0, -1e16, 0, 0, 0, 0, 0, 0}, {1, 1, 1}, 1.0, 3},
        {"each product rounded", {0, 0}, {-1.0, kX, 0, 0}, {kXX, kX}, 1.0, 2},
        {"scale times sum rounded before theta", {-kXX}, {1.0}, {kX}, kX, 1},
        {"a sum of negative zeros is +0.0", {-0.0}, {-0.0}, {1.0}, 1.0, 1},
        {"upper entries count", {0, 0}, {1.0, 2.0, 0.0, 1.0}, {3.0, 5.0}, 1.0, 2},
        {"a NaN spoils its row only", {1, 2}, {1.0, 0.0, kNaN, 1.0}, {1.0, 1.0}, 1.0, 2},
        {"infinity times a zero normal", {0, 0}, {kInf, 1.0, 1.0, 1.0}, {0.0, 1.0}, 1.0, 2},
    };
    for (const Case& c : cases) check_every_kernel(c.theta, c.factor, c.z, c.scale, c.d);

    // Rows past the panel height: a row whose entries cancel only in order.
    const std::size_t d = 37;
    std::vector<double> factor(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i) {
        factor[i * d] = 1e16;
        factor[i * d + i / 2 + 1] = 1.0;
        factor[i * d + d - 1] = -1e16;
    }
    check_every_kernel(std::vector<double>(d, 0.0), factor, std::vector<double>(d, 1.0), 1.0, d);

    // The identity adds the normals to the mean.
    std::vector<double> identity(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i) identity[i * d + i] = 1.0;
    const std::vector<double> z = normals(5, d);
    std::vector<double> theta(d);
    for (std::size_t i = 0; i < d; ++i) theta[i] = 0.1 * double(i);
    std::vector<double> beta(d);
    FactorPanels(identity, d).sample(beta, theta, z, 1.0);
    for (std::size_t i = 0; i < d; ++i) CHECK_BITS(beta[i], z[i] + theta[i]);
}

TEST_CASE(factor_panels_hold_a_lower_triangle_in_about_half_the_room) {
    // Lower triangular of d = 40: the first panel holds rows 0-7 below 8
    // rows of padding, the others rows 8-23 and 24-39. Each keeps the columns
    // up to its last row's diagonal, and of the last 8 of them (where its
    // upper rows hold zeros) only the lower 8 rows.
    const std::size_t d = 40;
    std::vector<double> lower(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j <= i; ++j) lower[i * d + j] = 1.0 + double(j);
    }
    CHECK_EQ(FactorPanels(lower, d).stored_entries(), 8u * 8 + (16u * 16 + 8 * 8) + (16u * 32 + 8 * 8));
    // A dense factor keeps every column of every panel, and of the padding
    // only what it shares a cache line with.
    CHECK_EQ(FactorPanels(std::vector<double>(d * d, 2.0), d).stored_entries(), 8u * 40 + 16u * 2 * 40);
    // Lower rows that end before the upper ones keep all 16 rows throughout.
    std::vector<double> upper_longer(d * d, 0.0);
    for (std::size_t i = 8; i < 24; ++i) upper_longer[i * d + (i < 16 ? 30 : 10)] = 1.0;
    CHECK_EQ(FactorPanels(upper_longer, d).stored_entries(), 16u * 21);
    // Zeros, signed or not, are not kept; a NaN is.
    std::vector<double> zeros(d * d, -0.0);
    CHECK_EQ(FactorPanels(zeros, d).stored_entries(), 0u);
    zeros[20 * d + 5] = kNaN;  // a lower row of the second panel
    CHECK_EQ(FactorPanels(zeros, d).stored_entries(), 8u);
    zeros[10 * d + 5] = 1.0;  // and an upper one
    CHECK_EQ(FactorPanels(zeros, d).stored_entries(), 16u);
    CHECK_EQ(FactorPanels({}, 0).stored_entries(), 0u);
}

TEST_CASE(factor_panels_check_their_inputs) {
    const std::vector<double> four(4, 1.0);
    // The factor must hold d * d entries; the dimension must fit.
    CHECK_INTERNAL_FAILURE(FactorPanels(std::vector<double>(3, 1.0), 2));
    CHECK_INTERNAL_FAILURE(FactorPanels(four, std::uint64_t{1} << 32));
    CHECK_INTERNAL_FAILURE(FactorPanels(four, std::numeric_limits<std::uint64_t>::max()));

    const FactorPanels panels(four, 2);
    std::vector<double> out(2);
    CHECK_INTERNAL_FAILURE(panels.sample(out, std::vector<double>(1, 0.0), four, 1.0));
    CHECK_INTERNAL_FAILURE(panels.sample(out, four, std::vector<double>(1, 0.0), 1.0));
    std::vector<double> short_out(1);
    CHECK_INTERNAL_FAILURE(panels.sample(short_out, four, four, 1.0));
    CHECK_INTERNAL_FAILURE(panels.sample_with(static_cast<PanelKernel>(3), out, four, four, 1.0));
    for (const PanelKernel kernel : kAllKernels) {
        if (!velmora::panel_kernel_supported(kernel)) {
            CHECK_INTERNAL_FAILURE(panels.sample_with(kernel, out, four, four, 1.0));
        }
    }
    // Nothing to do at d = 0, whatever the spans.
    std::vector<double> none;
    FactorPanels().sample(none, {}, {}, 1.0);
}
