// Deriving the engine state from a parsed sync document. The arms'
// identities and texts move over from the record as they were read; the
// id-keyed sets are built in ascending id order, so each entry is appended.
#include "state/engine_state.hpp"

#include <algorithm>
#include <numeric>
#include <span>
#include <string>

#include "common/capacity_from_text.hpp"
#include "common/internal_failure.hpp"
#include "features/feature_matrix.hpp"
#include "linalg/factor_panels.hpp"

namespace velmora {

namespace {

// The square of a 64-bit width may need more than 64 bits.
std::string decimal(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// Calls visit(id, any_active, latest) once per distinct arm id, in ascending
// id order, with whether any arm of that id is active and the activity of
// the last of them in document order. Sorts only when the document does
// not already list the arms in id order.
template <class Visit>
void for_each_arm_id(std::span<const ArmIdentity> arms, std::span<const ArmActivity> activities,
                     Visit visit) {
    const std::size_t n = arms.size();
    if (activities.size() != n) raise_internal_failure("arm activities do not match the arms");
    const auto walk = [&](auto document_index) {
        for (std::size_t g = 0; g < n;) {
            const std::int64_t id = arms[document_index(g)].arm_id;
            bool any_active = false;
            std::size_t last = 0;
            for (; g < n && arms[document_index(g)].arm_id == id; ++g) {
                last = document_index(g);
                any_active = any_active || activities[last].is_active;
            }
            visit(id, any_active, activities[last]);
        }
    };
    const auto by_id = [](const ArmIdentity& a, const ArmIdentity& b) { return a.arm_id < b.arm_id; };
    if (std::is_sorted(arms.begin(), arms.end(), by_id)) {
        walk([](std::size_t i) { return i; });
        return;
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable: the arms of one id stay in document order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return arms[a].arm_id < arms[b].arm_id; });
    walk([&](std::size_t i) { return order[i]; });
}

}  // namespace

EngineResult<EngineState> build_engine_state(BanditSync&& sync) {
    if (sync.arms.empty()) return engine_error("No arms in sync response");
    EngineState state;
    // Each arm's texts stay where the reader put them.
    state.arm_texts = std::move(sync.arms.texts);
    state.arm_identities = std::move(sync.arms.identities);
    state.index_map = ArmIndexMap::from_arms(state.arm_identities);
    {
        // Activity and latency live on only in the two id-keyed sets.
        const std::vector<ArmActivity> activities = std::move(sync.arms.activities);
        std::vector<ArmLatencies::Entry> latencies;
        latencies.reserve(activities.size());  // the most there can be
        for_each_arm_id(state.arm_identities, activities,
                        [&](std::int64_t id, bool any_active, const ArmActivity& latest) {
                            if (any_active) state.active_arm_ids.insert(id);
                            latencies.emplace_back(id, latest.avg_latency_last_n());
                        });
        release_unused_capacity(latencies);
        state.arm_latencies = ArmLatencies(std::move(latencies));
    }

    // A state no pull can read is refused here, so that pushing it cannot
    // replace a state that was serving. With dimensions equal to the width
    // and a complete factor (width^2 entries), the matrix below is bounded
    // by the document's own size.
    const std::uint64_t width = state.index_map.feature_width();
    if (sync.dimensions != width) {
        return engine_error("dimensions " + std::to_string(sync.dimensions) +
                            " do not match the feature width " + std::to_string(width));
    }
    if (sync.theta.size() < width) {
        return engine_error("theta has " + std::to_string(sync.theta.size()) +
                            " entries, dimensions " + std::to_string(width) + " needs " +
                            std::to_string(width));
    }
    const unsigned __int128 factor_entries = static_cast<unsigned __int128>(width) * width;
    if (sync.cholesky.size() < factor_entries) {
        return engine_error("cholesky has " + std::to_string(sync.cholesky.size()) +
                            " entries, dimensions " + std::to_string(width) + " needs " +
                            decimal(factor_entries));
    }
    // The panels are the state's only copy of the factor; the document's is
    // let go at once, so that the two are held together only while the
    // panels are filled.
    state.factor = FactorPanels(sync.cholesky, width);
    std::vector<double>().swap(sync.cholesky);
    state.feature_matrix = build_feature_matrix(state.arm_identities, state.index_map,
                                                state.arm_latencies, sync.avg_latency_last_n);
    state.bandit_id = sync.bandit_id;
    state.name = std::move(sync.name);
    state.theta = std::move(sync.theta);
    state.avg_latency_last_n = sync.avg_latency_last_n;
    state.pull_layout = plan_pulls(sync.optimization_mode, state.arm_identities,
                                   state.active_arm_ids, state.arm_latencies.size());
    return state;
}

}  // namespace velmora
