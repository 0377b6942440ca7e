// Working out the pull layout from a freshly built state.
#include "engine/pull_layout.hpp"

#include <algorithm>

#include "common/internal_failure.hpp"
#include "engine/engine_state.hpp"
#include "linalg/factor_columns.hpp"

namespace velmora {

PullLayout plan_pulls(const EngineState& state) {
    PullLayout layout;
    const std::string& mode = state.optimization_mode;
    layout.exploration_scale = mode == "maximize" ? 0.5 : mode == "explore" ? 1.5 : 1.0;
    const ArmIndexMap& map = state.index_map;
    const std::uint64_t width = map.feature_width();
    const std::uint64_t d = state.dimensions;
    if (d != width) return layout;

    const std::uint64_t models = map.num_models();
    const std::uint64_t prompts = map.num_prompts();
    // The matrix's size when it is built (it is not for a short theta or factor).
    const std::uint64_t length = state.arm_identities.size() * width;
    const std::optional<double> bandit_latency = state.avg_latency_last_n;
    const bool have_bandit_latency = bandit_latency.has_value() && *bandit_latency > 0.0;

    layout.arms.resize(state.arm_identities.size());
    for (std::size_t k = 0; k < state.arm_identities.size(); ++k) {
        const ArmIdentity& arm = state.arm_identities[k];
        const auto model = map.model_index(arm.model_name, arm.model_provider);
        const auto prompt = map.prompt_index(arm.system_prompt);
        if (!model || !prompt) raise_internal_failure("arm not in index map");
        ArmPullSlots& slots = layout.arms[k];
        const std::uint64_t row = k * width;
        slots.model_at = row + *model;
        slots.prompt_at = row + models + *prompt;
        slots.query_at = row + models + prompts + *model;
        slots.latency_at = row + 2 * models + prompts + *model;
        check_index("pull layout", slots.latency_at, length);
        const std::optional<double> latency = state.arm_latencies.latency_of(arm.arm_id);
        slots.relative_latency =
            latency.has_value() && have_bandit_latency ? *latency / *bandit_latency : 1.0;
        slots.active = state.active_arm_ids.contains(arm.arm_id);
        slots.first_with_id = static_cast<std::uint32_t>(k);
    }
    if (state.has_shared_arm_ids) {
        // Group the arms by id; a stable sort keeps each group in document order.
        std::vector<std::uint32_t> order(state.arm_identities.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
        const auto id_of = [&](std::uint32_t k) { return state.arm_identities[k].arm_id; };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return id_of(a) < id_of(b); });
        for (std::size_t g = 1; g < order.size(); ++g) {
            if (id_of(order[g]) == id_of(order[g - 1])) {
                layout.arms[order[g]].first_with_id = layout.arms[order[g - 1]].first_with_id;
            }
        }
    }
    if (state.theta.size() >= d && state.cholesky.size() / (d == 0 ? 1 : d) >= d) {
        layout.factor_columns = FactorColumns(state.cholesky, d);
    }
    return layout;
}

}  // namespace velmora
