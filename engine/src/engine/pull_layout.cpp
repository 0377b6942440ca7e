// Working out the pull layout from a freshly built state.
#include "engine/pull_layout.hpp"

#include <algorithm>

#include "engine/engine_state.hpp"

namespace velmora {

PullLayout plan_pulls(const EngineState& state) {
    PullLayout layout;
    const std::string& mode = state.optimization_mode;
    layout.exploration_scale = mode == "maximize" ? 0.5 : mode == "explore" ? 1.5 : 1.0;

    const std::size_t m = state.arm_identities.size();
    layout.keys.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t id = state.arm_identities[k].arm_id;
        layout.keys[k] = json::integer_key_text(id);
        if (state.active_arm_ids.contains(id)) {
            layout.active_arms.push_back(static_cast<std::uint32_t>(k));
        }
    }
    layout.active_arms.shrink_to_fit();
    if (state.arm_latencies.size() != m) {  // some arms share an id
        // Group the arms by id; a stable sort keeps each group in document order.
        std::vector<std::uint32_t> order(m);
        for (std::size_t k = 0; k < m; ++k) order[k] = static_cast<std::uint32_t>(k);
        const auto id_of = [&](std::uint32_t k) { return state.arm_identities[k].arm_id; };
        layout.first_with_id = order;  // each arm the first of its id, until grouped
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return id_of(a) < id_of(b); });
        for (std::size_t g = 1; g < m; ++g) {
            if (id_of(order[g]) == id_of(order[g - 1])) {
                layout.first_with_id[order[g]] = layout.first_with_id[order[g - 1]];
                layout.shared_ids = true;
            }
        }
        if (!layout.shared_ids) std::vector<std::uint32_t>().swap(layout.first_with_id);
    }
    return layout;
}

}  // namespace velmora
