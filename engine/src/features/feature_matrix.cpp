// Feature rows: the one-hots fixed per arm list, and the query and latency
// terms rewritten in place by every pull.
#include "features/feature_matrix.hpp"

#include <string>

#include "common/internal_failure.hpp"
#include "linalg/flat_index.hpp"
#include "linalg/zeroed_doubles.hpp"

namespace velmora {

std::vector<double> build_feature_matrix(std::span<const ArmIdentity> identities,
                                         const ArmIndexMap& index_map) {
    const std::uint64_t rows = identities.size();
    const std::uint64_t width = index_map.feature_width();
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(rows, width, &total)) {
        raise_internal_failure("feature matrix of " + std::to_string(rows) + " rows of width " +
                               std::to_string(width) + " does not fit in 64 bits");
    }
    std::vector<double> matrix = zeroed_doubles("build_feature_matrix", total);

    for (std::uint64_t i = 0; i < rows; ++i) {
        const ArmIdentity& identity = identities[i];
        const auto model = index_map.model_index(identity.model_name, identity.model_provider);
        if (!model) raise_internal_failure("arm model not in index map");
        const auto prompt = index_map.prompt_index(identity.system_prompt);
        if (!prompt) raise_internal_failure("arm prompt not in index map");
        matrix[flat_index("build_feature_matrix", i, width, *model, total)] = 1.0;
        matrix[flat_index("build_feature_matrix", i, width, prompt_position(index_map, *prompt),
                          total)] = 1.0;
    }
    return matrix;
}

EngineStatus write_context_features(std::span<double> feature_matrix,
                                    std::span<const ArmIdentity> identities,
                                    const ArmIndexMap& index_map,
                                    const ArmLatencies& arm_latencies,
                                    std::optional<double> bandit_latency, double query_term,
                                    std::uint64_t stride) {
    const std::uint64_t length = feature_matrix.size();

    for (std::uint64_t i = 0; i < identities.size(); ++i) {
        const ArmIdentity& identity = identities[i];
        const auto model = index_map.model_index(identity.model_name, identity.model_provider);
        // Rows already written stay written: the pull fails as a whole.
        if (!model) return engine_error("arm model not in index map");

        const std::uint64_t query_at = flat_index("write_context_features", i, stride,
                                                  query_position(index_map, *model), length);
        feature_matrix[query_at] = query_term;

        const std::uint64_t latency_at = flat_index("write_context_features", i, stride,
                                                    latency_position(index_map, *model), length);
        feature_matrix[latency_at] =
            relative_latency(arm_latencies.latency_of(identity.arm_id), bandit_latency);
    }
    return Success{};
}

}  // namespace velmora
