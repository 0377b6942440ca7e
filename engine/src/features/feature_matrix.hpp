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
