// Working out the pull layout from what a freshly read document gives.
#include "state/pull_layout.hpp"

#include <algorithm>

namespace velmora {

PullLayout plan_pulls(std::string_view optimization_mode, std::span<const ArmIdentity> arms,
                      const ArmIdSet& active_arm_ids, std::size_t distinct_ids) {
    PullLayout layout;
    const std::string_view mode = optimization_mode;
    layout.exploration_scale = mode == "maximize" ? 0.5 : mode == "explore" ? 1.5 : 1.0;

    const std::size_t m = arms.size();
    layout.keys.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t id = arms[k].arm_id;
        layout.keys[k] = json::integer_key_text(id);
        if (active_arm_ids.contains(id)) {
            layout.active_arms.push_back(static_cast<std::uint32_t>(k));
        }
    }
    layout.active_arms.shrink_to_fit();
    if (distinct_ids != m) {  // some arms share an id
        // Group the arms by id; a stable sort keeps each group in document order.
        std::vector<std::uint32_t> order(m);
        for (std::size_t k = 0; k < m; ++k) order[k] = static_cast<std::uint32_t>(k);
        const auto id_of = [&](std::uint32_t k) { return arms[k].arm_id; };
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
