// Feature rows kept as their non-zero positions, and the scores of a sample
// against them, equal to the dense product to the bit.
//
// When the sample is finite, a zero feature's product is a zero, and adding
// a zero never changes a sum that starts at +0.0 (such a sum is never -0.0):
// the four stored positions alone give the dense sum. When the sample holds
// an infinity or a NaN, the zero feature there makes a NaN product (0 x inf),
// so those positions are added too, in their place in the order.
#include "features/feature_matrix.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "common/internal_failure.hpp"

namespace velmora {

namespace {

// Without a branch per value: a value is an infinity or a NaN when its
// exponent bits are all ones.
bool all_finite(const double* values, std::uint64_t count) {
    constexpr std::uint64_t exponent_bits = std::uint64_t{0x7ff} << 52;
    std::uint64_t nearest = exponent_bits;  // the least distance from all ones seen
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t distance = (std::bit_cast<std::uint64_t>(values[i]) & exponent_bits) ^ exponent_bits;
        nearest = distance < nearest ? distance : nearest;
    }
    return nearest != 0;
}

// The products of the zero features in [from, to) that are not zeros.
inline double add_non_finite_zero_products(double acc, const double* sample, std::uint64_t from,
                                           std::uint64_t to) {
    for (std::uint64_t l = from; l < to; ++l) {
        if (!std::isfinite(sample[l])) {
            const double product = 0.0 * sample[l];
            acc = acc + product;
        }
    }
    return acc;
}

}  // namespace

FeatureMatrix::FeatureMatrix(std::uint64_t width, std::vector<FeatureRow> rows)
    : width_(width), rows_(std::move(rows)) {
    for (const FeatureRow& r : rows_) {
        if (!(r.model_at < r.prompt_at && r.prompt_at < r.query_at &&
              r.query_at < r.latency_at && r.latency_at < width_)) {
            raise_internal_failure("feature row positions " + std::to_string(r.model_at) + ", " +
                                   std::to_string(r.prompt_at) + ", " +
                                   std::to_string(r.query_at) + ", " +
                                   std::to_string(r.latency_at) + " do not increase within " +
                                   std::to_string(width_));
        }
    }
}

void FeatureMatrix::score(std::span<const double> sample, double query_term,
                          std::span<double> scores) const {
    if (rows_.empty()) return;
    // Every row position is below the width (the constructor made sure).
    check_index("feature scores", rows_.size() - 1, scores.size());
    check_index("feature sample", width_ - 1, sample.size());
    const double* const beta = sample.data();
    double* const out = scores.data();

    if (all_finite(beta, width_)) {
        for (std::size_t k = 0; k < rows_.size(); ++k) {
            const FeatureRow& r = rows_[k];
            const double model = 1.0 * beta[r.model_at];
            const double prompt = 1.0 * beta[r.prompt_at];
            const double query = query_term * beta[r.query_at];
            const double latency = r.relative_latency * beta[r.latency_at];
            double acc = +0.0;
            acc = acc + model;
            acc = acc + prompt;
            acc = acc + query;
            acc = acc + latency;
            out[k] = acc;
        }
        return;
    }
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        const FeatureRow& r = rows_[k];
        const std::uint64_t at[4] = {r.model_at, r.prompt_at, r.query_at, r.latency_at};
        const double value[4] = {1.0, 1.0, query_term, r.relative_latency};
        double acc = +0.0;
        std::uint64_t next = 0;
        for (int s = 0; s < 4; ++s) {
            acc = add_non_finite_zero_products(acc, beta, next, at[s]);
            const double product = value[s] * beta[at[s]];
            acc = acc + product;
            next = at[s] + 1;
        }
        out[k] = add_non_finite_zero_products(acc, beta, next, width_);
    }
}

FeatureMatrix build_feature_matrix(std::span<const ArmIdentity> identities,
                                   const ArmIndexMap& index_map,
                                   const ArmLatencies& arm_latencies,
                                   std::optional<double> bandit_latency) {
    const std::uint64_t width = index_map.feature_width();
    if (width > std::numeric_limits<std::uint32_t>::max()) {
        raise_internal_failure("feature width " + std::to_string(width) +
                               " does not fit in 32 bits");
    }
    std::vector<FeatureRow> rows;
    rows.reserve(identities.size());
    for (const ArmIdentity& identity : identities) {
        const auto model = index_map.model_index(identity.model_name, identity.model_provider);
        if (!model) raise_internal_failure("arm model not in index map");
        const auto prompt = index_map.prompt_index(identity.system_prompt);
        if (!prompt) raise_internal_failure("arm prompt not in index map");
        rows.push_back(FeatureRow{
            static_cast<std::uint32_t>(*model),
            static_cast<std::uint32_t>(prompt_position(index_map, *prompt)),
            static_cast<std::uint32_t>(query_position(index_map, *model)),
            static_cast<std::uint32_t>(latency_position(index_map, *model)),
            relative_latency(arm_latencies.latency_of(identity.arm_id), bandit_latency)});
    }
    return FeatureMatrix(width, std::move(rows));
}

}  // namespace velmora
