// The per-arm feature rows: model one-hot, prompt one-hot, query-length term
// and relative-latency term, W = 3 * models + prompts doubles per arm.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "features/arm_identity.hpp"
#include "features/arm_index_map.hpp"
#include "features/arm_latencies.hpp"

namespace velmora {

// Positions within a row: model one-hot at m, prompt one-hot at M + p, and
// the arm's query and latency terms at the same offset m in their blocks.
inline std::uint64_t prompt_position(const ArmIndexMap& map, std::uint64_t prompt) {
    return map.num_models() + prompt;
}
inline std::uint64_t query_position(const ArmIndexMap& map, std::uint64_t model) {
    return map.num_models() + map.num_prompts() + model;
}
inline std::uint64_t latency_position(const ArmIndexMap& map, std::uint64_t model) {
    return 2 * map.num_models() + map.num_prompts() + model;
}

// The arm's latency over the bandit's; 1.0 when either is missing, or when
// the bandit's is not above zero (NaN included).
inline double relative_latency(std::optional<double> arm_latency,
                               std::optional<double> bandit_latency) {
    if (arm_latency && bandit_latency && *bandit_latency > 0.0) {
        return *arm_latency / *bandit_latency;
    }
    return 1.0;
}

// N x W doubles, row-major, one row per identity in list order; only the
// model and prompt one-hots are set. Internal failure if the map was not
// built from these identities.
std::vector<double> build_feature_matrix(std::span<const ArmIdentity> identities,
                                         const ArmIndexMap& index_map);

// Writes the query term and each arm's relative latency into its row (row
// stride `stride`), in arm order. Engine error "arm model not in index map"
// when an arm's model has no column; internal failure when an index falls
// outside the matrix.
EngineStatus write_context_features(std::span<double> feature_matrix,
                                    std::span<const ArmIdentity> identities,
                                    const ArmIndexMap& index_map,
                                    const ArmLatencies& arm_latencies,
                                    std::optional<double> bandit_latency, double query_term,
                                    std::uint64_t stride);

}  // namespace velmora
