// Deriving the engine state from a parsed sync document.
#include "engine/engine_state.hpp"

#include "features/feature_matrix.hpp"

namespace velmora {

EngineResult<EngineState> build_engine_state(BanditSync&& sync) {
    EngineState state;
    state.arm_identities.reserve(sync.arms.size());
    for (ArmSync& arm : sync.arms) {
        state.arm_identities.push_back(ArmIdentity{std::move(arm.model_name),
                                                   std::move(arm.model_provider),
                                                   std::move(arm.system_prompt), arm.arm_id});
    }
    if (state.arm_identities.empty()) return engine_error("No arms in sync response");

    state.index_map = ArmIndexMap::from_arms(state.arm_identities);
    for (const ArmSync& arm : sync.arms) {
        if (arm.is_active) state.active_arm_ids.insert(arm.arm_id);
    }
    for (const ArmSync& arm : sync.arms) {
        state.arm_latencies.set(arm.arm_id, arm.avg_latency_last_n);
    }
    // The matrix grows with arms x width, so a small document with many
    // distinct arms could ask for gigabytes. Only a pull reads it, and a pull
    // needs dimensions equal to the width and a complete theta and factor (a
    // factor of width^2 entries, which bounds the matrix by the document's
    // own size); a state that can never be pulled does without.
    const std::uint64_t width = state.index_map.feature_width();
    const bool pullable = sync.dimensions == width && sync.theta.size() >= width &&
                          sync.cholesky.size() / width >= width;
    if (pullable) {
        state.feature_matrix = build_feature_matrix(state.arm_identities, state.index_map);
    }
    state.num_arms = state.arm_identities.size();

    state.bandit_id = sync.bandit_id;
    state.name = std::move(sync.name);
    state.theta = std::move(sync.theta);
    state.cholesky = std::move(sync.cholesky);
    state.dimensions = sync.dimensions;
    state.optimization_mode = std::move(sync.optimization_mode);
    state.avg_latency_last_n = sync.avg_latency_last_n;
    state.pull_layout = plan_pulls(state);
    return state;
}

}  // namespace velmora
